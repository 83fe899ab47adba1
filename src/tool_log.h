// The tool's log: one text file "<log name>_hnx.log" in the result folder,
// opened for appending at the first line. Every line is written and flushed
// under the log mutex, which the status file shares.
#ifndef HNX_TOOL_LOG_H
#define HNX_TOOL_LOG_H

#include <string>

#include <windows.h>

HANDLE acquireLogMutex();

class CHNLogger {
  public:
    static CHNLogger* instance();
    // One line: the text and a line end.
    void write(const char* text);
    // printf-style; the text is never cut.
    void print(const char* format, ...)
#ifdef __GNUC__
        __attribute__((format(ms_printf, 2, 3)))
#endif
        ;
    bool isOpen() const { return m_file != INVALID_HANDLE_VALUE; }
    const std::string& path() const { return m_path; }
    virtual ~CHNLogger();

  private:
    friend HANDLE acquireLogMutex();
    CHNLogger();
    void writeRaw(const std::string& text);
    HANDLE m_file;
    std::string m_path;
};

// Print callback handed to the leak scanner; writes through the log.
void logCallback(const char* format, ...);

// The log mutex: "_HnxMutexName_" plus this process's result file name with
// its path separators turned into '_'. Built once per process.
void buildLogMutexName();
const std::string& logMutexName();
// Takes the log mutex with a bounded wait (a timeout or an abandoned owner is
// noted in the log); null when it cannot be created.
HANDLE acquireLogMutex();
void releaseLogMutex(HANDLE mutex);
// Milliseconds a writer waits for the log mutex before it writes without it
// (10 s; a holder that ended without releasing it does not make it wait).
extern DWORD g_logMutexWaitMs;

#endif
