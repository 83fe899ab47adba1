// The report file's buffer and its writes.
#include "report_file.h"

#include <atomic>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

// The buffer of the last file closed, kept for the next: a report is written
// at each pause and at the end, and fresh pages cost a fault each at their
// first touch. One buffer at most is kept; more files open at once get their own.
std::atomic<char*> g_spare{nullptr};

// Takes the kept buffer if there is one; the exchange empties the slot in the same step, so two
// files opening at once never get the same buffer. Otherwise a fresh kCapacity block is made, and
// a null from VirtualAlloc makes open return false.
char* takeBuffer() {
    char* b = g_spare.exchange(nullptr);
    if (b != nullptr) return b;
#ifdef _WIN32
    // The tool's own pages: nothing of the report passes through the
    // application's heap.
    return static_cast<char*>(VirtualAlloc(nullptr, CHNReportFileBuf::kCapacity, MEM_COMMIT | MEM_RESERVE,
                                           PAGE_READWRITE));
#else
    return new char[CHNReportFileBuf::kCapacity];
#endif
}

// Keeps b as the spare only when the slot is empty. The compare-exchange fails when a buffer is
// already kept, and b is then freed the way takeBuffer made it.
void giveBack(char* b) {
    char* none = nullptr;
    if (b == nullptr || g_spare.compare_exchange_strong(none, b)) return;
#ifdef _WIN32
    VirtualFree(b, 0, MEM_RELEASE);
#else
    delete[] b;
#endif
}

}  // namespace

CHNReportFileBuf::~CHNReportFileBuf() { close(); }

bool CHNReportFileBuf::open(const std::string& path) {
    // A file still open is written out and closed first; the failure state is then cleared so it
    // belongs to the new file only.
    close();
    failed_ = false;
    bytes_ = takeBuffer();
    if (bytes_ == nullptr) return false;
#ifdef _WIN32
    HANDLE h = INVALID_HANDLE_VALUE;
    // With no output buffer the call returns the length needed, terminator included. A result of 0
    // means the path is not valid UTF-8, and the bytes then go as they are to CreateFileA.
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.c_str(), -1, nullptr, 0);
    if (n > 0) {
        std::wstring wide(static_cast<size_t>(n), L'\0');
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.c_str(), -1, &wide[0], n);
        h = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                        nullptr);
    } else {
        h = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                        nullptr);
    }
    if (h == INVALID_HANDLE_VALUE) {
        release();
        return false;
    }
    file_ = h;
    crlf = true;
#else
    file_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (file_ < 0) {
        release();
        return false;
    }
    crlf = false;
#endif
    at = bytes_;
    end = bytes_ + kCapacity;
    open_ = true;
    return true;
}

bool CHNReportFileBuf::close() {
    // Closing an already closed file again reports the last file's result.
    if (!open_) return !failed_;
    drain();
#ifdef _WIN32
    if (!CloseHandle(static_cast<HANDLE>(file_))) failed_ = true;
    file_ = nullptr;
#else
    if (::close(file_) != 0) failed_ = true;
    file_ = -1;
#endif
    open_ = false;
    release();
    return !failed_;
}

void CHNReportFileBuf::release() {
    giveBack(bytes_);
    bytes_ = nullptr;
    at = scrap_;
    end = scrap_ + sizeof scrap_;
}

// After a failed write the held bytes are dropped, yet at still returns to the start, so a writer
// always gets its room back.
void CHNReportFileBuf::drain() {
    if (!open_) {
        // Closed: what a writer put here goes nowhere.
        at = scrap_;
        end = scrap_ + sizeof scrap_;
        return;
    }
    size_t held = static_cast<size_t>(at - bytes_);
    if (held != 0 && !failed_ && !writeBytes(bytes_, held)) failed_ = true;
    at = bytes_;
}

// An eof argument stores nothing and counts as success.
CHNReportFileBuf::int_type CHNReportFileBuf::overflow(int_type c) {
    if (!open_ || failed_) return traits_type::eof();
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    wchar_t w = traits_type::to_char_type(c);
    xsputn(&w, 1);
    return failed_ ? traits_type::eof() : c;
}

std::streamsize CHNReportFileBuf::xsputn(const wchar_t* s, std::streamsize n) {
    if (!open_ || failed_ || n <= 0) return 0;
    for (std::streamsize i = 0; i < n; ++i) {
        // Two bytes are kept free because a newline on Windows stores CR then LF; with one byte
        // left, the buffer is drained before that character.
        if (room() < 2) drain();
        wchar_t c = s[i];
        // A character up to 0xFF is stored as that byte, e.g. L'A' as 0x41; one above it, e.g.
        // 0x20AC, is stored as '?'.
        if (c == L'\n' && crlf) *at++ = '\r';
        *at++ = static_cast<unsigned>(c) <= 0xFF ? static_cast<char>(c) : '?';
    }
    return failed_ ? 0 : n;
}

bool CHNReportFileBuf::writeBytes(const char* data, size_t size) {
    while (size != 0) {
#ifdef _WIN32
        DWORD written = 0;
        // WriteFile takes a 32-bit count, so larger sizes go in chunks of 1 << 30 bytes. Zero
        // bytes written counts as failure, which also keeps the loop from spinning.
        DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
        if (!WriteFile(static_cast<HANDLE>(file_), data, chunk, &written, nullptr) || written == 0) return false;
#else
        // A short write moves data and size on, and the loop writes the rest.
        ssize_t written = ::write(file_, data, size);
        if (written <= 0) return false;
#endif
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}
