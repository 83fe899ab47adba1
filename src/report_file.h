// The report file: one byte buffer in the tool's own memory, handed to the
// system in large writes. The report writer formats its text straight into
// that buffer (CHNByteWindow); text given to the file as a wide stream is
// stored there too, one byte per character. The buffer goes out when it is
// full and when the file is closed; a flush keeps it.
#ifndef HNX_REPORT_FILE_H
#define HNX_REPORT_FILE_H

#include <cstddef>
#include <ostream>
#include <streambuf>
#include <string>

// The free part of a byte buffer that text is written into: [at, end). A
// writer stores its bytes at `at` and moves it on; when fewer bytes are free
// than it needs, it calls drain, which hands the held bytes on and always
// leaves room (bytes that cannot be handed on are dropped and the failure is
// kept by the owner).
class CHNByteWindow {
  public:
    // The least room drain leaves; a writer asks for at most this much at once.
    static const size_t kMinRoom = 4096;

    char* at = nullptr;
    char* end = nullptr;
    // Line ends stored as CR LF (a file on Windows), else LF.
    bool crlf = false;
    // Hand each finished line on at once (a console, a stream in memory),
    // rather than only when the buffer is full.
    bool lineByLine = false;

    size_t room() const { return static_cast<size_t>(end - at); }
    // Hands on what is held and leaves at least kMinRoom bytes free.
    virtual void drain() = 0;

  protected:
    ~CHNByteWindow() = default;
};

class CHNReportFileBuf : public std::wstreambuf, public CHNByteWindow {
  public:
    // Bytes held before a write: large writes cost the system less per
    // byte. A page of the buffer is first touched only when a report
    // reaches it, and the buffer is kept from one report to the next.
    static const size_t kCapacity = 1024 * 1024;

    CHNReportFileBuf() {
        at = scrap_;
        end = scrap_ + sizeof scrap_;
    }
    ~CHNReportFileBuf() override;
    CHNReportFileBuf(const CHNReportFileBuf&) = delete;
    CHNReportFileBuf& operator=(const CHNReportFileBuf&) = delete;

    // Creates or truncates the file (the path is UTF-8); false when it
    // cannot be opened or the buffer cannot be had.
    bool open(const std::string& path);
    // Writes what is held and closes; false when a write failed.
    bool close();
    bool isOpen() const { return open_; }

    void drain() override;

  protected:
    // Wide text: each character stored as the single byte it came from
    // (anything above 0xFF becomes '?'), a line end as CR LF on Windows.
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const wchar_t* s, std::streamsize n) override;
    // A flush writes nothing: lines wait for the buffer to fill.
    int sync() override { return failed_ ? -1 : 0; }

  private:
    bool writeBytes(const char* data, size_t size);
    void release();

    char* bytes_ = nullptr;  // kCapacity bytes
    // Where at and end point while closed: a scrap the writer may fill,
    // dropped at each drain.
    char scrap_[kMinRoom];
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
    // The byte buffer the report writer formats into.
    CHNByteWindow* window() { return &buf_; }

  private:
    CHNReportFileBuf buf_;
};

#endif
