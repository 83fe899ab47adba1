// The report file: written through a buffer in the tool's own memory and
// handed to the system in large writes. The report writer flushes its stream
// at every line; here a flush keeps the text in the buffer, which goes out
// when it is full and when the file is closed.
#ifndef HNX_REPORT_FILE_H
#define HNX_REPORT_FILE_H

#include <cstddef>
#include <ostream>
#include <streambuf>
#include <string>

class CHNReportFileBuf : public std::wstreambuf {
  public:
    // Characters held before a write.
    static const size_t kCapacity = 64 * 1024;

    CHNReportFileBuf() = default;
    ~CHNReportFileBuf() override;
    CHNReportFileBuf(const CHNReportFileBuf&) = delete;
    CHNReportFileBuf& operator=(const CHNReportFileBuf&) = delete;

    // Creates or truncates the file (the path is UTF-8); false when it
    // cannot be opened or the buffer cannot be had.
    bool open(const std::string& path);
    // Writes what is held and closes; false when a write failed.
    bool close();
    bool isOpen() const { return open_; }

  protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const wchar_t* s, std::streamsize n) override;
    // A flush writes nothing: lines wait for the buffer to fill.
    int sync() override { return failed_ ? -1 : 0; }

  private:
    // Writes the held characters, one byte each (the writer widens its UTF-8
    // text byte by byte; anything above 0xFF becomes '?'), a line end as
    // CR LF on Windows, as a text-mode file has it.
    bool drain();
    bool writeBytes(const char* data, size_t size);
    void release();

    wchar_t* chars_ = nullptr;
    char* bytes_ = nullptr;  // room for kCapacity characters, each line end doubled
    bool open_ = false;
    bool failed_ = false;
#ifdef _WIN32
    void* file_ = nullptr;  // HANDLE
#else
    int file_ = -1;
#endif
};

// An output stream on a CHNReportFileBuf.
class CHNReportFile : public std::wostream {
  public:
    CHNReportFile() : std::wostream(&buf_) {}
    bool open(const std::string& path) {
        bool ok = buf_.open(path);
        if (!ok) setstate(std::ios_base::failbit);
        return ok;
    }
    bool close() {
        bool ok = buf_.close();
        if (!ok) setstate(std::ios_base::badbit);
        return ok;
    }
    bool is_open() const { return buf_.isOpen(); }

  private:
    CHNReportFileBuf buf_;
};

#endif
