/*
 * Checks how a copied file list becomes file records, and how such a record reads and writes its
 * file. The list tests build a small tree in a temporary folder, pass URI text to handle_FileList
 * through Handle, and compare what the two callbacks reported. The File tests work on records
 * directly: reading with seeks, writing into folders that do not exist yet, and refusing names
 * that could lead out of the receiving folder. A File opens its stream at first use, so errors
 * show in the results of Seek, Read and Write and not at construction.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "desktop/ClipboardFile.h"
#include "desktop/ClipboardManager.h"
#include "tests/support/TempDir.h"

namespace cl = TQ::Clipboard_Lite;
namespace fs = std::filesystem;
using kstest::ReadFile;
using kstest::TempDir;
using kstest::WriteFile;

namespace {

using Record = std::pair<std::string, std::string>;  // Path, Name

std::vector<unsigned char> Bytes(const std::string& s) {
    return std::vector<unsigned char>(s.begin(), s.end());
}

// What one handle_FileList call reported.
struct Reported {
    int fileCalls = 0;
    int lastFileListId = 0;
    bool endMarkLast = false;  // the null record came after every file
    std::vector<std::shared_ptr<cl::File>> fromOnFile;
    int filesCalls = 0;
    int listId = 0;
    std::vector<std::shared_ptr<cl::File>> list;

    // A multiset, because the order of a directory walk is not fixed, while a file reported twice
    // must still show.
    std::multiset<Record> Records() const {
        std::multiset<Record> r;
        for (const auto& f : list)
            r.insert({f->Path, f->Name});
        return r;
    }
};

// Each call uses a manager of its own. The callbacks write into the local rep, so this relies on
// handle_FileList having made its calls before it returns.
Reported Handle(const std::string& text) {
    Reported rep;
    cl::Clipboard_Manager manager;
    manager.onFile = [&](int id, std::shared_ptr<cl::File> file) {
        ++rep.fileCalls;
        rep.lastFileListId = id;
        // Overwritten at each call, so it ends up true only if the null record was the very last.
        rep.endMarkLast = !file;
        if (file)
            rep.fromOnFile.push_back(file);
    };
    manager.onFiles = [&](int id, const std::vector<std::shared_ptr<cl::File>>& files) {
        ++rep.filesCalls;
        rep.listId = id;
        rep.list = files;
    };
    manager.handle_FileList(Bytes(text));
    return rep;
}

class FileList : public testing::Test {
protected:
    void SetUp() override {
        root = tmp.str();
        WriteFile(root + "/a.txt", "alpha");
        // The name really contains "%20", so decoding the URI without looking for the literal file
        // first would miss it.
        WriteFile(root + "/lit%20name.txt", "literal");
        WriteFile(root + "/my file.txt", "space");
        WriteFile(root + "/caf\xC3\xA9.txt", "accent");
        fs::create_directories(root + "/docs/x");
        fs::create_directories(root + "/docs/z");
        WriteFile(root + "/docs/x/y.txt", "y");
        fs::create_directories(root + "/empty");
        fs::create_directories(root + "/loop");
        WriteFile(root + "/loop/f.txt", "f");
        // loop/self leads back to loop, so a walk that follows links without remembering where it
        // has been would not come to an end.
        fs::create_directory_symlink(".", root + "/loop/self");
        fs::create_directories(root + "/links");
        // Link targets are relative to the folder of the link: from links/, ../docs/x is
        // root/docs/x.
        fs::create_directory_symlink("../docs/x", root + "/links/dir");
        fs::create_symlink("../a.txt", root + "/links/file");
        fs::create_symlink("../nowhere", root + "/links/dangling");  // stands for an unreadable entry
    }
    // Does no escaping; a case that needs percent signs writes them itself.
    std::string Uri(const std::string& name) const { return "file://" + root + "/" + name; }

    TempDir tmp;
    std::string root;
};

TEST_F(FileList, UriFormsAndWalks) {
    // Path is the folder that holds the copied item, and Name is the way from there: copying docs
    // gives root and "docs/x/y.txt". The empty docs/z inside it gives no record, whereas an empty
    // folder that was itself copied gives one with its own name.
    const struct {
        const char* what;
        std::string text;
        std::multiset<Record> records;
    } cases[] = {
        {"plain", Uri("a.txt"), {{root, "a.txt"}}},
        {"GNOME form", "copy\n" + Uri("a.txt"), {{root, "a.txt"}}},
        {"Nautilus form", "x-special/nautilus-clipboard\ncopy\n" + Uri("a.txt") + "\n", {{root, "a.txt"}}},
        {"localhost", "file://localhost" + root + "/a.txt", {{root, "a.txt"}}},
        {"CRLF lines and blanks",
         Uri("a.txt") + "\r\n  \r\n" + Uri("docs/x/y.txt") + "\r\n",
         {{root, "a.txt"}, {root + "/docs/x", "y.txt"}}},
        {"literal %20", Uri("lit%20name.txt"), {{root, "lit%20name.txt"}}},
        {"percent-decoded when missing",
         Uri("my%20file.txt") + "\n" + Uri("caf%C3%A9.txt"),
         {{root, "my file.txt"}, {root, "caf\xC3\xA9.txt"}}},
        {"folder", Uri("docs"), {{root, "docs/x/y.txt"}}},
        {"empty folder", Uri("empty"), {{root, "empty"}}},
        {"link loop", Uri("loop"), {{root, "loop/f.txt"}}},
        {"links followed, dangling skipped", Uri("links"), {{root, "links/dir/y.txt"}, {root, "links/file"}}},
        {"vanished and found", Uri("gone.txt") + "\n" + Uri("a.txt"), {{root, "a.txt"}}},
    };
    for (const auto& c : cases) {
        const Reported rep = Handle(c.text);
        EXPECT_EQ(rep.Records(), c.records) << c.what;
        EXPECT_EQ(rep.filesCalls, 1) << c.what;
        // One call for each file and one for the null record: the case with two files makes three
        // calls.
        EXPECT_EQ(rep.fileCalls, static_cast<int>(c.records.size()) + 1) << c.what;
        EXPECT_TRUE(rep.endMarkLast) << c.what;
        EXPECT_EQ(rep.lastFileListId, rep.listId) << c.what;
        // The callback's records are objects of their own, equal to the list's.
        ASSERT_EQ(rep.fromOnFile.size(), rep.list.size()) << c.what;
        // Compared index by index, so both callbacks must report the files in the same order.
        for (size_t i = 0; i < rep.list.size(); ++i) {
            EXPECT_NE(rep.fromOnFile[i], rep.list[i]) << c.what;
            EXPECT_EQ(rep.fromOnFile[i]->Path, rep.list[i]->Path) << c.what;
            EXPECT_EQ(rep.fromOnFile[i]->Name, rep.list[i]->Name) << c.what;
        }
    }
}

TEST_F(FileList, ListIdsCountUpAlsoForListsWithoutFiles) {
    const Reported first = Handle(Uri("a.txt"));
    const Reported vanished = Handle(Uri("gone.txt") + "\n" + "file:///no/such/dir/x");
    const Reported third = Handle("copy\n" + Uri("docs"));
    EXPECT_EQ(vanished.fileCalls + vanished.filesCalls, 0);
    // The list of vanished files calls nobody but still uses up an id: n, n + 1, n + 2. As each
    // Handle has a new manager, the count is shared by the managers.
    EXPECT_EQ(third.listId, first.listId + 2);

    // Nothing happens without callbacks, and the empty text gives nothing.
    cl::Clipboard_Manager bare;
    bare.handle_FileList(Bytes(Uri("a.txt")));
    const Reported empty = Handle("");
    EXPECT_EQ(empty.fileCalls + empty.filesCalls, 0);
}

TEST_F(FileList, RecordsReadTheCopiedFiles) {
    const Reported rep = Handle(Uri("docs") + "\n" + Uri("a.txt"));
    ASSERT_EQ(rep.list.size(), 2u);
    // A set, as the order of the records does not matter here; the 16 byte buffer holds either
    // file whole.
    std::set<std::string> contents;
    for (const auto& f : rep.list) {
        char buf[16];
        const int64_t n = f->Read(buf, sizeof(buf));
        contents.insert(std::string(buf, static_cast<size_t>(n)));
    }
    EXPECT_EQ(contents, (std::set<std::string>{"alpha", "y"}));
}

TEST(ClipboardFile, ReadSeekAndTheEnd) {
    TempDir tmp;
    WriteFile(tmp / "n.txt", "0123456789");
    cl::File f(tmp.str(), "n.txt", false);
    char buf[16] = {};
    // Seek opens the file. Reading 4 bytes from 3 leaves the position at 7, so the next read asks
    // for 10 and gets the 3 that remain.
    EXPECT_TRUE(f.Seek(3));
    EXPECT_EQ(f.Read(buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "3456");
    EXPECT_EQ(f.Read(buf, 10), 3);  // the end: what was there
    EXPECT_EQ(std::string(buf, 3), "789");
    EXPECT_FALSE(f.Seek(0));  // the stream stays failed
    EXPECT_EQ(f.Read(buf, 1), 0);
    // Close drops the failed stream, and the next Seek opens a new one; without it the record
    // would stay unusable after reaching the end.
    f.Close();
    EXPECT_TRUE(f.Seek(8));  // opened again
    EXPECT_EQ(f.Read(buf, 2), 2);
    EXPECT_EQ(std::string(buf, 2), "89");

    cl::File missing(tmp.str(), "missing.txt", false);
    EXPECT_FALSE(missing.Seek(0));
    EXPECT_EQ(missing.Read(buf, 1), 0);
}

TEST(ClipboardFile, WriteCreatesParentsAndTruncates) {
    TempDir tmp;
    // Neither rdc nor 7 exists yet, so the first write has to create the receiving folder as well
    // as docs/x.
    const std::string recv = tmp / "rdc/7";
    {
        // The inner block ends the record, and with it the stream, before the content is read
        // back.
        cl::File f(recv, "docs/x/y.txt", true);
        EXPECT_TRUE(f.Write("abc", 3));
        EXPECT_TRUE(f.Write("def", 3));
    }
    EXPECT_EQ(ReadFile(recv + "/docs/x/y.txt"), "abcdef");
    {
        cl::File f(recv, "docs/x/y.txt", false);
        EXPECT_TRUE(f.Write("z", 1));  // opened for writing on first use, cut to length 0
        f.Close();
    }
    EXPECT_EQ(ReadFile(recv + "/docs/x/y.txt"), "z");
    {
        // Begins with two dots but is an ordinary name: only a part that is exactly ".." means the
        // parent, so a check for the prefix would refuse too much.
        cl::File f(recv, "..hidden/sp ace \xC3\xBC.txt", true);
        EXPECT_TRUE(f.Write("ok", 2));
    }
    EXPECT_EQ(ReadFile(recv + "/..hidden/sp ace \xC3\xBC.txt"), "ok");
}

TEST(ClipboardFile, HostileNamesAreRefused) {
    TempDir tmp;
    const std::string recv = tmp / "recv";
    const std::string outside = tmp / "outside";
    fs::create_directories(recv);
    fs::create_directories(outside);
    WriteFile(outside + "/keep.txt", "keep");
    // With this link in place, "planted/escape.txt" leads outside although the name has no ".." in
    // it.
    fs::create_directory_symlink(outside, recv + "/planted");
    fs::create_symlink(outside + "/keep.txt", recv + "/planted-file");

    // Some of these would stay inside recv, such as "a//b.txt" and "a/./b.txt", and are refused
    // all the same. "planted/../keep.txt" looks like recv/keep.txt, but followed through the link
    // it means keep.txt in the folder above recv.
    const std::string names[] = {outside + "/abs.txt",
                                 "",
                                 ".",
                                 "..",
                                 "../escape.txt",
                                 "a/../../escape.txt",
                                 "a//b.txt",
                                 "a/./b.txt",
                                 "a/",
                                 "new\nline.txt",
                                 "tab\t.txt",
                                 "del\x7f.txt",
                                 "planted/escape.txt",
                                 "planted-file",
                                 "planted/../keep.txt"};
    for (const std::string& name : names) {
        cl::File f(recv, name, true);
        EXPECT_FALSE(f.Write("x", 1)) << name;
    }
    // A false result alone does not prove that nothing was touched, so the linked file must keep
    // its content and outside must hold no new name.
    EXPECT_EQ(ReadFile(outside + "/keep.txt"), "keep");
    std::set<std::string> outsideNames;
    for (const auto& e : fs::directory_iterator(outside))
        outsideNames.insert(e.path().filename().string());
    EXPECT_EQ(outsideNames, (std::set<std::string>{"keep.txt"}));
    // "../escape.txt" would land here, next to recv, so this folder is listed too.
    std::set<std::string> tmpNames;
    for (const auto& e : fs::directory_iterator(tmp.path()))
        tmpNames.insert(e.path().filename().string());
    EXPECT_EQ(tmpNames, (std::set<std::string>{"recv", "outside"}));
}

}  // namespace
