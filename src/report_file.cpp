// The report file's buffer and its writes.
#include "report_file.h"

#include <cstring>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

CHNReportFileBuf::~CHNReportFileBuf() { close(); }

bool CHNReportFileBuf::open(const std::string& path) {
    close();
    failed_ = false;
#ifdef _WIN32
    // The buffer is the tool's own pages: nothing of the report passes
    // through the application's heap.
    void* pages = VirtualAlloc(nullptr, kCapacity * sizeof(wchar_t) + 2 * kCapacity, MEM_COMMIT | MEM_RESERVE,
                               PAGE_READWRITE);
    if (pages == nullptr) return false;
    chars_ = static_cast<wchar_t*>(pages);
    bytes_ = reinterpret_cast<char*>(chars_ + kCapacity);
    HANDLE h = INVALID_HANDLE_VALUE;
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
#else
    chars_ = new wchar_t[kCapacity];
    bytes_ = new char[2 * kCapacity];
    file_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (file_ < 0) {
        release();
        return false;
    }
#endif
    setp(chars_, chars_ + kCapacity);
    open_ = true;
    return true;
}

bool CHNReportFileBuf::close() {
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
    setp(nullptr, nullptr);
#ifdef _WIN32
    if (chars_ != nullptr) VirtualFree(chars_, 0, MEM_RELEASE);
#else
    delete[] chars_;
    delete[] bytes_;
#endif
    chars_ = nullptr;
    bytes_ = nullptr;
}

CHNReportFileBuf::int_type CHNReportFileBuf::overflow(int_type c) {
    if (!open_ || !drain()) return traits_type::eof();
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
    return c;
}

std::streamsize CHNReportFileBuf::xsputn(const wchar_t* s, std::streamsize n) {
    if (!open_ || n <= 0) return 0;
    std::streamsize done = 0;
    while (done < n) {
        std::streamsize room = epptr() - pptr();
        if (room == 0) {
            if (!drain()) break;
            continue;
        }
        std::streamsize take = n - done < room ? n - done : room;
        std::memcpy(pptr(), s + done, static_cast<size_t>(take) * sizeof(wchar_t));
        pbump(static_cast<int>(take));
        done += take;
    }
    return done;
}

bool CHNReportFileBuf::drain() {
    if (failed_) return false;
    size_t count = static_cast<size_t>(pptr() - pbase());
    size_t out = 0;
    for (size_t i = 0; i < count; ++i) {
        wchar_t c = chars_[i];
#ifdef _WIN32
        if (c == L'\n') bytes_[out++] = '\r';
#endif
        bytes_[out++] = static_cast<unsigned>(c) <= 0xFF ? static_cast<char>(c) : '?';
    }
    setp(chars_, chars_ + kCapacity);
    if (out != 0 && !writeBytes(bytes_, out)) failed_ = true;
    return !failed_;
}

bool CHNReportFileBuf::writeBytes(const char* data, size_t size) {
    while (size != 0) {
#ifdef _WIN32
        DWORD written = 0;
        DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
        if (!WriteFile(static_cast<HANDLE>(file_), data, chunk, &written, nullptr) || written == 0) return false;
#else
        ssize_t written = ::write(file_, data, size);
        if (written <= 0) return false;
#endif
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}
