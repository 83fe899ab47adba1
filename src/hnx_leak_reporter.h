// The collection controller: whether the tool is collecting, the named pipe
// "\\.\pipe\hnx_controller_<pid>" through which another program pauses,
// resumes or stops the collection, and the memory test.
#ifndef HNX_HNX_LEAK_REPORTER_H
#define HNX_HNX_LEAK_REPORTER_H

#include <cstddef>
#include <cstdint>
#include <string>

class CHNController {
 public:
  static CHNController* instance();
  bool isRunning() const { return running_; }
  // Ends the collection of the moment with a report.
  void pause();
  // Starts collecting afresh; nothing when already running.
  void resume();
  // The leak check of the moment, then the process ends with exit code -1.
  [[noreturn]] void stop();
  // The end of the analysis at exit.
  void finish(bool clear);
  bool isMemoryLow();
  // The limit the memory test computed (0 until its first call).
  uint64_t memoryLimit() const { return memoryLimit_; }

 private:
  CHNController();
  volatile bool running_ = true;
  uint64_t memoryLimit_ = 0;
  // A pause wrote a report that nothing collected since has superseded.
  bool pauseReportStands_ = false;
};

#ifdef _WIN32
// Body of the pipe thread.
unsigned long __stdcall pipeServerThread(void* arg);
#endif
// The pipe's name for a process id.
std::string controllerPipeName(uint32_t processId);

// Pipe commands, recognised only from the bytes actually read: the command
// text followed by a zero byte at the start of the buffer.
enum CHNPipeCommand { kPipeNone, kPipeResume, kPipePause, kPipeStop };
CHNPipeCommand parsePipeCommand(const unsigned char* buffer, size_t bytesRead);

// The commands of one pipe connection, from the bytes of its reads in order.
// A read may hold several zero-terminated commands ("pause\0resume\0"), and a
// command may be cut between two reads ("pau", then "se\0"): every complete
// command is returned, in the order received, and the start of a cut one is
// kept for the next read. Text that no command can begin with is ignored up
// to its zero byte or the end of the read. A command text that ends a read
// without its zero byte is taken as it stands.
class CHNPipeCommandStream {
 public:
  // Appends the commands found in the bytes to out (at most maxOut of them;
  // returns how many).
  size_t feed(const unsigned char* bytes, size_t count, CHNPipeCommand* out, size_t maxOut);
  // A new connection: forgets a cut command of the last one.
  void reset() { pendingLength_ = 0; }
  size_t pendingLength() const { return pendingLength_; }

 private:
  char pending_[8] = {};  // the start of a cut command (no command is longer)
  size_t pendingLength_ = 0;
};

// The memory ratio test: committed private memory in tenths of the limit.
bool memoryRatioLow(uint64_t pagefileUsage, uint64_t limit, uint64_t* ratio);

#endif
