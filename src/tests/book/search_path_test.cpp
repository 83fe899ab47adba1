// The edit of the symbol engine's search path.
#include <gtest/gtest.h>

#include <string>

#include "symbols.h"

namespace {

// The folder is cut from the executable's path and added between semicolons. A second call with
// the same folder returns false and leaves the path as it was.
TEST(SymbolSearchPath, ExecutableFolderAddedOnce) {
    std::wstring path;
    EXPECT_TRUE(editSymbolSearchPath(path, L"C:\\app\\a.exe", true));
    EXPECT_EQ(path, L";C:\\app;");
    EXPECT_FALSE(editSymbolSearchPath(path, L"C:\\app\\a.exe", true));
    EXPECT_EQ(path, L";C:\\app;");
}

TEST(SymbolSearchPath, SymbolServerElementRemoved) {
    // The srv* element is dropped whole, so only C:\old stays ahead of the added folder.
    std::wstring path = L"srv*C:\\sym*D:\\store;C:\\old";
    EXPECT_TRUE(editSymbolSearchPath(path, L"C:\\app\\a.exe", true));
    EXPECT_EQ(path, L";C:\\old;C:\\app;");
}

TEST(SymbolSearchPath, DirectoriesAndRefusals) {
    std::wstring path = L"C:\\x";
    // With false the argument is taken as a folder: its trailing backslash is dropped and it
    // follows a single semicolon, with none at the end.
    EXPECT_TRUE(editSymbolSearchPath(path, L"D:\\syms\\", false));
    EXPECT_EQ(path, L"C:\\x;D:\\syms");
    EXPECT_FALSE(editSymbolSearchPath(path, L"a.exe", true));       // no folder
    EXPECT_FALSE(editSymbolSearchPath(path, L"C:\\dir\\", true));    // ends in a backslash
    EXPECT_FALSE(editSymbolSearchPath(path, L"", false));
    std::wstring full(995, L'x');
    // 995 characters plus ";C:\long" (8) would make 1003.
    EXPECT_FALSE(editSymbolSearchPath(full, L"C:\\long", false));    // past 1000 characters
    EXPECT_EQ(full.size(), 995u);
}

}  // namespace
