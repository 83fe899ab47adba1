// The XML status file: a record of the run's events (analysis start and end,
// modules loaded and unloaded, child processes) for an outside watcher.
#ifndef HNX_STATUS_LOG_H
#define HNX_STATUS_LOG_H

#include <cstdint>
#include <cstdio>
#include <string>

#include <windows.h>

class CHNStatusLog {
  public:
    // Opens the file at the first call; null after closeStatusLog (messages
    // that arrive then are dropped, the file is never reopened).
    static CHNStatusLog* instance();
    std::string writeMessageHead(bool display);
    void analysisStarted(const char* resultFile, const char* applicationPath, uint32_t processId);
    void analysisCompleted(const char* applicationPath);
    void moduleLoaded(const char* modulePath, uint64_t low, uint64_t high);
    void moduleUnloaded(const char* modulePath);
    void childProcessCreated(const char* childExecutable, const char* childStatusFile);
    void writeComment(const char* text);
    const std::string& path() const { return m_path; }
    virtual ~CHNStatusLog();

  private:
    CHNStatusLog(HANDLE file, const std::string& path);
    void writeMessage(int type, const std::string& description, const std::string* args, int count);
    void writeText(const std::string& text);
    HANDLE m_file;  // written through Win32 calls; no runtime buffers
    std::string m_path;
};

// Writes the closing and closes the file; later messages are dropped.
void closeStatusLog();

// "<result dir>\\qr_<name>[_<number>].log": name is the file part of the
// executable (extension kept), or the log name when executable is null.
std::string getChildStatusFileName(const char* executable, int32_t number);

#endif
