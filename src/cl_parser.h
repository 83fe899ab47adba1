// The tool's knobs (family "zovtool") and the configuration object that the
// other components read them through.
#ifndef HNX_CL_PARSER_H
#define HNX_CL_PARSER_H

#include <cstdint>
#include <list>
#include <string>

#include "knob.h"

namespace hnx_knobs {
using LEVEL_BASE::KNOB;
extern KNOB<bool> KnobHelp;                      // H
extern KNOB<bool> KnobVerbose;                   // verbose
extern KNOB<std::string> KnobExcludeFile;        // exclude-file
extern KNOB<std::string> KnobIncludeFile;        // include-file
extern KNOB<bool> KnobNoXml;                     // no-xml
extern KNOB<std::string> KnobCsvDelimiter;       // csv-delimiter
extern KNOB<bool> KnobSortBySize;                // sort-by-size
extern KNOB<std::string> KnobLogFile;            // log-file
extern KNOB<std::string> KnobResultDir;          // result-dir
extern KNOB<bool> KnobReportAllInstances;        // report-all-instances
extern KNOB<bool> KnobShowReachableLeak;         // show-reachable-leak
extern KNOB<bool> KnobNoReachableAnalysis;       // no-reachable-analysis
extern KNOB<bool> KnobNoStacks;                  // no-stacks
extern KNOB<bool> KnobTrace;                     // t
extern KNOB<int> KnobStackDepth;                 // stack-depth
extern KNOB<bool> KnobNoSymbols;                 // no-symbols
extern KNOB<bool> KnobLog;                       // log
extern KNOB<std::string> KnobExecutableOfInterest;  // executable-of-interest
extern KNOB<bool> KnobCheckDoubleDeallocation;   // check-double-deallocation
extern KNOB<bool> KnobIgnoreSystemLibraries;     // ignore-system-libraries
extern KNOB<std::string> KnobStatusFile;         // status-file
extern KNOB<std::string> KnobSearchDir;          // search-dir
extern KNOB<std::string> KnobExcludeModule;      // exclude-module
extern KNOB<std::string> KnobExcludeDir;         // exclude-dir
extern KNOB<std::string> KnobExcludeDirRecursive;  // exclude-dir-recursive
extern KNOB<bool> KnobNoMemoryManagement;        // no-memory-management
extern KNOB<bool> KnobCheckResourceLeaks;        // check-resource-leaks
extern KNOB<bool> KnobCheckWindowHandles;        // check-window-handles
extern KNOB<int> KnobVskFormat;                  // vsk-format
extern KNOB<std::string> KnobSuppressionFile;    // suppression-file
extern KNOB<bool> KnobNoAnalysis;                // no-analysis
extern KNOB<bool> KnobDump;                      // dump
}  // namespace hnx_knobs

// The argument count and vector given to parseArgs (for the follow-child handler).
extern int32_t g_toolArgc;
extern char** g_toolArgv;

class CHNCmdLineParser {
  public:
    // The parser, made at the first call (the replaced routines ask on
    // every call: no call once it exists).
    static CHNCmdLineParser* instance() { return s_instance != nullptr ? s_instance : create(); }
    virtual ~CHNCmdLineParser();

    bool isVerbose() const;
    bool isXmlOutput() const;
    bool showReachableLeaks() const;
    bool useMemoryManagement() const;
    bool isAnalysisDisabled() const;
    bool dumpData() const;
    bool checkDoubleDeallocation() const;
    bool ignoreSystemLibraries() const;
    bool noReachableAnalysis() const;
    void setNoReachableAnalysis(bool value) { m_noReachableAnalysisNow = value; }
    bool sortBySize() const;
    bool aggregateByStacks() const;
    bool collectStacks() const;
    bool collectTrace() const;
    bool isLogEnabled() const;
    bool checkResourceLeaks() const;
    bool checkWindowHandles() const;
    int32_t getReportFormatVersion() const;
    std::string getExcludeFile() const;
    std::string getIncludeFile() const;
    std::string getSuppressionFile() const;
    std::string getStatusFile() const;
    std::string getResultDir() const;
    std::string getLogFileName() const;
    const char* getCsvDelimiter() const { return m_delimiter.c_str(); }
    const std::string& getApplicationPath() const { return m_applicationPath; }
    const std::string& getApplicationBaseName() const { return m_baseName; }
    int32_t getStackDepth() const { return m_stackDepth; }
    void setStackDepth(int32_t depth);
    int32_t getInitialStackDepth() const { return m_initialStackDepth; }
    std::string getConfigDir();
    std::string getPrivateDbgHelpPrefix() const { return "vrel_"; }
    const std::list<std::string>& getExecutablesOfInterest();
    const std::list<std::string>& getSearchDirs();
    const std::list<std::string>& getExcludedModules();
    const std::list<std::string>& getExcludedDirs();
    void parseArgs(int32_t argc, char** argv);
    // The file knobs checked before any file is written: the log name is a
    // name without a path, a status file named by its knob lies in an
    // existing folder, and the paths of the files written in the result
    // folder fit in the system's path length. False with an error text
    // that names the knob and its value.
    bool checkFileKnobs(std::string* error) const;

    // Managed-runtime flag, set when a module named "mscorwks.dll" loads.
    bool managedRuntimeSeen() const { return m_managedRuntime; }
    void setManagedRuntimeSeen() { m_managedRuntime = true; }

  private:
    static CHNCmdLineParser* create();
    static CHNCmdLineParser* s_instance;
    CHNCmdLineParser();
    std::string m_delimiter;
    std::string m_baseName;
    std::string m_applicationPath;
    std::string m_configDir;
    std::list<std::string> m_executablesOfInterest;
    std::list<std::string> m_searchDirs;
    std::list<std::string> m_excludedModules;
    std::list<std::string> m_excludedDirs;
    bool m_noReachableAnalysisNow;
    bool m_managedRuntime;
    int32_t m_stackDepth;
    int32_t m_initialStackDepth;
};

// The default log name, "hollin".
extern const std::string g_defaultLogName;

#endif
