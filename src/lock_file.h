// The lock file ".hnx.lck" in the result folder, through which the processes
// of one tree agree on which of them is analysed, and the follow-child
// handler that decides how each child process starts.
#ifndef HNX_LOCK_FILE_H
#define HNX_LOCK_FILE_H

#include <cstdint>
#include <string>

#include <windows.h>

#include "zov_client.h"

// Primitives over the system file handle.
HANDLE openLockFile(const std::string& path, bool createAlways);
// Locks the first byteCount bytes; false (with an error line) when the lock
// was not granted within a bounded number of tries.
bool lockLockFile(HANDLE file, uint32_t byteCount);
void unlockLockFile(HANDLE file, uint32_t byteCount);
// Reads up to 8 bytes from offset 0 into buffer; the number of bytes read.
uint32_t readLockFile(HANDLE file, char* buffer);
// Writes the 2 bytes of buffer at offset 0.
void writeLockFile(HANDLE file, const char* buffer);
void closeLockFile(HANDLE file);

// "<result dir>\.hnx.lck".
std::string lockFilePath();
// The number at the start of the bytes read (leading blanks, a sign, digits);
// false when they hold no digits.
bool parseLockNumber(const char* bytes, uint32_t size, long* value);

// Called for every named image: claims the analysis when the module is an
// executable of interest and the analysis is free; true once this process
// has claimed it.
bool checkLockFile(const std::string& modulePath);
// True when the lock file holds the number 0.
bool isAnalysisClaimed();

bool analysisClaimedHere();
bool analysisClaimedElsewhere();

// The framework's follow-child callback: true to start the child under the
// framework with the command line set here, false to let it run natively.
BOOL HNFollowChildHandler(LEVEL_ZOVCLIENT::CHILD_PROCESS child, uint64_t value);

#endif
