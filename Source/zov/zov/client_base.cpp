// The runtime's uses of the base library, the object storage and the
// instruction layer.
#include "client_base.h"

#include <cstdio>

#include "bigarray.h"
#include "core.h"
#include "knob.h"
#include "message.h"
#include "os_services.h"
#include "sc_allocator.h"
#include "stat.h"
#include "util.h"
#include "version.h"
#ifdef ZOV_CLIENT_WITH_INSLAYER
#include "ins_za32.h"
#endif

namespace LEVEL_ZOVCLIENT {

int CheckLocksKnob() { return LEVEL_BASE::KnobCheckLocks.Value(); }
bool AppendLogfileKnob() { return LEVEL_BASE::KnobAppendLogFile.Value(); }
const char *AppendLogfileKnobName() { return "append_logfile"; }
bool SlowAssertsKnob() { return LEVEL_BASE::KnobSlowAsserts.Value(); }
bool StatisticKnob() { return LEVEL_BASE::KnobStatistic.Value(); }
bool HelpRequested() { return LEVEL_BASE::KnobHelp.Value() || LEVEL_BASE::KnobHelpShort.Value(); }
std::string LogFileKnob() { return LEVEL_BASE::KnobLogFile.Value(); }
bool UniqueLogFileKnob() { return LEVEL_BASE::KnobUniqueLogFile.Value(); }

bool FindToolArguments(int32_t argc, char **argv, int32_t *count, char ***toolArgs) {
    return LEVEL_BASE::FindToolArguments(argc, argv, count, toolArgs);
}

bool ParseToolKnobs(int32_t count, char **toolArgs, std::string *errorText) {
    int32_t code = 0;
    return LEVEL_BASE::KNOB_BASE::ParseToolKnobs(count, toolArgs, errorText, &code, false);
}

void CheckAllKnobs() { LEVEL_BASE::KNOB_BASE::CheckAllKnobs(); }

void DisableStartupMessageTypes() {
    LEVEL_BASE::MessageTypePhase.disable();
    LEVEL_BASE::MessageTypeWarning.disable();
    LEVEL_BASE::MessageTypeInfo.disable();
}

void RegisterPanicCallBack(void (*callback)()) { LEVEL_BASE::MESSAGE_TYPE::RegisterPanicCallBack(callback); }

void RegisterMessageHook(void *hook) {
    LEVEL_BASE::MESSAGE_TYPE::RegisterMessageHook(reinterpret_cast<LEVEL_BASE::MESSAGE_HOOK>(hook));
}

void RegisterLogFile(const std::string &name, bool append) {
    LEVEL_BASE::MESSAGE_TYPE::RegisterLogFile(name, append);
}

void RegisterImageName(const std::string &name) { LEVEL_BASE::MESSAGE_TYPE::RegisterImageName(name); }

void WarningMessage(const std::string &text) {
    if (LEVEL_BASE::MessageTypeWarning.on()) LEVEL_BASE::MessageTypeWarning.Message(text, true, 0, 0);
}

bool LogFileIsOpen() { return LEVEL_BASE::GetLogFile()->IsOpen(); }

void WarmUpHeap() { LEVEL_BASE::WarmUpHeap(); }
void SetAddrintFormat(bool hexForm) { LEVEL_BASE::SetAddrintFormat(hexForm); }
uint32_t ProcessId() { return LEVEL_BASE::GetPid(); }
std::string VersionBuildRecords() { return LEVEL_BASE::VersionBuildRecords(); }
const char *VersionText() { return TrivoVersionC(); }
std::string HexText64(uint64_t value) { return LEVEL_BASE::HexStringFromUint64(value, 0); }

void WriteStatisticsToLog() {
    LEVEL_BASE::UpdateRawMmapStatistic();
    LEVEL_BASE::SIZE_CLASS_ALLOCATOR::Instance()->UpdateMallocStatistics();
    if (LEVEL_BASE::MessageTypeLog.on()) {
        LEVEL_BASE::MessageTypeLog.Message(LEVEL_BASE::STAT::StringLongAll(), true, 0, 0);
    }
}

void MirrorPoolsFromMaster(void *masterArrays) {
    LEVEL_BASE::ARRAYBASE::MirrorFromMaster(static_cast<LEVEL_BASE::ARRAYBASE *>(masterArrays));
}

void MirrorAttributes(void *masterAttributes) {
    LEVEL_CORE::ATTRIBUTE::Mirror(static_cast<LEVEL_CORE::ATTRIBUTE **>(masterAttributes));
}

void InitDecoder() {
#ifdef ZOV_CLIENT_WITH_INSLAYER
    LEVEL_CORE::INS_InitDecoder();
#endif
}

}  // namespace LEVEL_ZOVCLIENT
