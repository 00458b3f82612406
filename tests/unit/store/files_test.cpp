/*
 * Tests the files module: the cleaning of names for saved attachments, extension extraction,
 * write_temp's private directory for each call, clean_temp_in's choice of what to delete, the
 * conversion of an open-file dialog's picks into local paths, and Replacement, which writes a new
 * file beside a chosen one and puts it in place only on commit. TempDir gives a test its own
 * directory under the system temporary folder and deletes it on destruction. The Replacement tests
 * list the folder afterwards to show that no other name is left in it, whether the replacement was
 * committed, dropped, refused or killed.
 */
#include "store/files.h"
#include "scoped_env.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <vector>

namespace fs = std::filesystem;

namespace {

// mkdtemp fills in the six X characters, so each TempDir gets a new directory; the destructor
// removes it with an error_code so it never throws.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "files-test-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Each lead byte sets the length of its character (below 0x80 one byte, 0xC0 two, 0xE0 three, 0xF0
// four) and every following byte must match 10xxxxxx; a stray continuation byte gives length 0 and
// fails.
bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Example: the euro sign's bytes E2 82 AC give len 3, and both 82 and AC pass the 0xC0 mask
    // test as 0x80.
    const std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

// ---- safe_filename ----

struct NameCase {
  std::string in;
  std::string want;
};

class SafeFilename : public ::testing::TestWithParam<NameCase> {};

TEST_P(SafeFilename, Cleans) {
  EXPECT_EQ(files::safe_filename(GetParam().in), GetParam().want);
}

// Directory parts before '/' or '\' are dropped, '?' and other forbidden characters become '_',
// Windows device names get a leading '_' (com1 but not com10), and an empty or dots-only result
// becomes "anhang". In the last two cases a euro sign is 3 bytes, so 83 of them plus ".txt" make
// 253 bytes while 84 would make 256; an emoji is 4 bytes, so 63 make 252 bytes.
INSTANTIATE_TEST_SUITE_P(
    Table, SafeFilename,
    ::testing::Values(
        NameCase{"../../x/report?.pdf", "report_.pdf"}, NameCase{"a\\b\\c.txt", "c.txt"},
        NameCase{"CON.txt", "_CON.txt"}, NameCase{"com1", "_com1"}, NameCase{"com10.txt", "com10.txt"},
        NameCase{" lpt9 .tar.gz", "_lpt9 .tar.gz"}, NameCase{" name. . ", "name"}, NameCase{"", "anhang"},
        NameCase{"...", "anhang"}, NameCase{"/", "anhang"},
        NameCase{"evil\u202Etxt.exe", "eviltxt.exe"},  // right-to-left override dropped
        NameCase{"a\x01\x7f\u200B\uFEFFb", "ab"}, NameCase{"\"q\"*:<>|.doc", "_q______.doc"},
        NameCase{"\u00A0\u3000Bericht.pdf\u2003", "Bericht.pdf"},  // Unicode white space trimmed
        // 130 characters ending in .PDF: the first 100 and the lower-cased extension
        NameCase{repeat("x", 126) + ".PDF", repeat("x", 100) + ".pdf"},
        NameCase{repeat("y", 120), repeat("y", 120)},
        // an extension longer than 12 characters is cut to 12
        NameCase{repeat("z", 110) + "." + repeat("e", 20), repeat("z", 100) + "." + repeat("e", 12)},
        // within 120 characters but beyond 255 bytes: cut on a character boundary, extension kept
        NameCase{repeat("\u20AC", 100) + ".txt", repeat("\u20AC", 83) + ".txt"},
        NameCase{repeat("\U0001F600", 100), repeat("\U0001F600", 63)}));

// Units of 1 to 4 bytes, counts around the 100 and 120 character bounds and four tails are
// combined; every result must fit in 255 bytes, stay valid UTF-8 and keep a ".pdf" extension in
// either case.
TEST(SafeFilename, NeverLongerThan255BytesNorCutInsideACharacter) {
  for (const char* unit_text : {"a", "\u00E4", "\u20AC", "\U0001F600"}) {
    const std::string unit = unit_text;
    for (int n : {60, 64, 85, 100, 119, 120, 121, 200}) {
      for (const std::string& tail :
           {std::string(), std::string(".pdf"), std::string(".PDF"), "." + repeat("e", 13)}) {
        const std::string got = files::safe_filename(repeat(unit, n) + tail);
        EXPECT_LE(got.size(), 255u) << n << " " << unit;
        EXPECT_TRUE(valid_utf8(got)) << n << " " << unit;
        if (tail == ".pdf" || tail == ".PDF") {
          EXPECT_TRUE(got.ends_with(".pdf") || got.ends_with(".PDF")) << got;
        }
      }
    }
  }
}

// ---- extension ----

TEST(Extension, Table) {
  // Only the last dot of the last path component counts, lower-cased including non-ASCII letters;
  // a leading dot or a trailing dot gives no extension, and a trailing "/" or "/." falls back to
  // the component before it.
  const std::pair<const char*, const char*> cases[] = {
      {"Report.PDF", "pdf"}, {"archive.tar.gz", "gz"}, {".profile", ""},   {"README", ""},
      {"name.", ""},         {"/a/b.D/c", ""},         {"dir/x.ÄÖ", "äö"}, {"..", ""},
      {"a/b.txt/", "txt"},   {"x.tar.gz/.", "gz"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(files::extension(in), want) << in;
}

// ---- write_temp ----

TEST(WriteTemp, PrivateFreshDirectoryWithSafeName) {
  TempDir tmp;
  // TMPDIR is pointed at the test's directory only for the two calls and restored before the
  // checks.
  std::optional<ScopedEnv> tmpdir(std::in_place, "TMPDIR", tmp.path.string());
  auto a = files::write_temp("../secret/CON.txt", "hello");
  auto b = files::write_temp("../secret/CON.txt", "");
  tmpdir.reset();

  ASSERT_TRUE(a.ok()) << a.error().text();
  ASSERT_TRUE(b.ok());
  // Two calls with the same name get two different directories directly under TMPDIR, each named
  // "quenlor-mail-" plus 32 lowercase hex digits and with mode 0700.
  EXPECT_NE(a->parent_path(), b->parent_path());
  EXPECT_EQ(a->filename(), "_CON.txt");
  EXPECT_EQ(a->parent_path().parent_path(), tmp.path);
  const std::string dir = a->parent_path().filename();
  ASSERT_EQ(dir.size(), 13u + 32u);
  EXPECT_TRUE(dir.starts_with("quenlor-mail-"));
  EXPECT_EQ(dir.find_first_not_of("0123456789abcdef", 13), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(a->parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  std::ifstream in(*a);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "hello");
  EXPECT_EQ(fs::file_size(*b), 0u);
}

TEST(WriteTemp, MissingTemporaryDirectoryIsAStorageError) {
  // With TMPDIR pointing at a path that does not exist, write_temp fails with a Storage error
  // carrying the system's text for a missing file.
  std::optional<ScopedEnv> tmpdir(std::in_place, "TMPDIR", "/nonexistent/quenlor-test");
  auto r = files::write_temp("a.txt", "x");
  tmpdir.reset();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, error::Code::Storage);
  EXPECT_EQ(r.error().detail, "No such file or directory (os error 2)");
}

// ---- clean_temp ----

void set_mtime(const fs::path& p, std::chrono::system_clock::time_point t) {
  // The time is split into whole seconds and nanoseconds for both the access and the change time;
  // AT_SYMLINK_NOFOLLOW sets the time of a link itself and not that of its target.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = ns / 1'000'000'000;
  ts[0].tv_nsec = ts[1].tv_nsec = ns % 1'000'000'000;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

TEST(CleanTemp, RemovesOnlyOldOwnDirectoriesOfTheExactName) {
  using namespace std::chrono;
  TempDir tmp;
  const auto now = system_clock::now();
  const std::string hex = "0123456789abcdef0123456789ABCDEF";
  struct Row {
    std::string name;
    enum { Dir, File, Link } kind;
    hours age;
    bool removed;
  };
  // Only the first row is to be removed: the exact lowercase prefix, exactly 32 hex digits in
  // either case, a real directory and 25 hours old. A 23-hour-old one, a wrong length, trailing or
  // non-hex characters, a capital letter, a plain file and a symbolic link all stay.
  const Row rows[] = {
      {"quenlor-mail-" + hex, Row::Dir, hours(25), true},
      {"quenlor-mail-" + std::string(32, 'a'), Row::Dir, hours(23), false},
      {"quenlor-mail-" + hex.substr(1), Row::Dir, hours(25), false},  // 31 digits
      {"quenlor-mail-" + hex + "x", Row::Dir, hours(25), false},      // a trailing character
      {"quenlor-mail-" + std::string(31, 'b') + "g", Row::Dir, hours(25), false},
      {"Quenlor-mail-" + std::string(32, 'c'), Row::Dir, hours(25), false},
      {"quenlor-mail-" + std::string(32, 'd'), Row::File, hours(25), false},  // a plain file
      {"quenlor-mail-" + std::string(32, 'e'), Row::Link, hours(25), false},  // a link to an old directory
  };
  // "outside" is 48 hours old and holds keep.txt; the link row points at it, so keep.txt still
  // existing shows that the link was not followed into it.
  const fs::path outside = tmp.path / "outside";
  fs::create_directory(outside);
  std::ofstream(outside / "keep.txt") << "x";
  set_mtime(outside, now - hours(48));

  for (const auto& r : rows) {
    const fs::path p = tmp.path / r.name;
    if (r.kind == Row::Dir) {
      fs::create_directory(p);
      std::ofstream(p / "attachment.pdf") << "x";
    } else if (r.kind == Row::File) {
      std::ofstream(p) << "x";
    } else {
      fs::create_directory_symlink(outside, p);
    }
    set_mtime(p, now - r.age);
  }

  files::clean_temp_in(tmp.path, now, ::geteuid());
  for (const auto& r : rows)
    EXPECT_EQ(!fs::exists(fs::symlink_status(tmp.path / r.name)), r.removed) << r.name;
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
}

TEST(CleanTemp, KeepsDirectoriesOfOtherUsers) {
  using namespace std::chrono;
  TempDir tmp;
  const auto now = system_clock::now();
  const fs::path p = tmp.path / ("quenlor-mail-" + std::string(32, 'f'));
  fs::create_directory(p);
  set_mtime(p, now - hours(30));
  // The last argument is the owner to match: a directory owned by the test's user is kept when
  // another user id is given and removed when its own is.
  files::clean_temp_in(tmp.path, now, ::geteuid() + 1);
  EXPECT_TRUE(fs::exists(p));
  files::clean_temp_in(tmp.path, now, ::geteuid());
  EXPECT_FALSE(fs::exists(p));
}

TEST(CleanTemp, MissingDirectoryIsIgnored) {
  // A directory that does not exist must neither throw nor fail the test.
  files::clean_temp_in("/nonexistent/quenlor-test", std::chrono::system_clock::now(), ::geteuid());
}

// ---- the open-file dialog's choice ----

TEST(LocalPaths, ConvertsLocalFileUrlsAndDropsTheRest) {
  using K = files::Picked::Kind;
  // Plain paths pass as given, even relative ones. File URLs with no host or "localhost" (scheme
  // and host in any case) and "file:/" are decoded, with the query and fragment dropped and "."
  // and ".." resolved. Other hosts, other schemes, "file:relative" and encoded '/' or NUL are
  // dropped; "%25" becomes '%', and "%zz" stays as written.
  const std::vector<files::Picked> in = {
      {K::Path, "/home/u/a b.txt"},
      {K::Url, "file:///home/u/Gr%C3%BC%C3%9Fe%20und%20mehr.pdf"},
      {K::Url, "file://localhost/tmp/x.txt"},
      {K::Url, "FILE://LocalHost/tmp/y.txt"},
      {K::Url, "file://example.org/tmp/remote.txt"},
      {K::Url, "sftp://host/home/u/z.txt"},
      {K::Url, "trash:///deleted.txt"},  // no host, but not a local file
      {K::Url, "file:/tmp/short.txt"},
      {K::Url, "file:relative.txt"},
      {K::Url, "file:///tmp/./a/../b.txt?query#frag"},
      {K::Url, "file:///tmp/a%2Fb.txt"},
      {K::Url, "file:///tmp/nul%00.txt"},
      {K::Url, "file:///tmp/100%25.txt"},
      {K::Url, "file:///tmp/%zz.txt"},
      {K::Path, "relative/path.txt"},
  };
  const std::vector<std::string> want = {"/home/u/a b.txt",  "/home/u/Grüße und mehr.pdf",
                                         "/tmp/x.txt",       "/tmp/y.txt",
                                         "/tmp/short.txt",   "/tmp/b.txt",
                                         "/tmp/100%.txt",    "/tmp/%zz.txt",
                                         "relative/path.txt"};
  EXPECT_EQ(files::local_paths(in), want);
  EXPECT_TRUE(files::local_paths({}).empty());
}

}  // namespace

// ---- Replacement ----

namespace {

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_all(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// The names are sorted so that the comparisons do not depend on the order the directory lists them
// in.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// The chosen file keeps its bytes until the whole new file replaces it; nothing else ever stays in its
// folder.
TEST(Replacement, ReplacesOnlyWhenCommittedAndLeavesNothingElse) {
  TempDir tmp;
  const fs::path file = tmp.path / "report.pdf";
  write_all(file, "old bytes");
  ::chmod(file.c_str(), 0640);
  {
    // The first Replacement writes 100000 bytes and is destroyed without commit: the original
    // keeps its bytes and no other entry is left in the folder.
    auto r = files::Replacement::open(file.string());
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_TRUE(r->write(std::string(100000, 'n')));
    EXPECT_EQ(read_all(file), "old bytes");  // written beside it, not into it
  }                                          // dropped: a failed save
  EXPECT_EQ(read_all(file), "old bytes");
  EXPECT_EQ(names_in(tmp.path), std::vector<std::string>{"report.pdf"});

  // Two writes followed by commit put "new bytes" in place, and the new file keeps the original's
  // mode of 0640.
  auto r = files::Replacement::open(file.string());
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->write("new "));
  ASSERT_TRUE(r->write("bytes"));
  ASSERT_TRUE(r->commit());
  EXPECT_EQ(read_all(file), "new bytes");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(names_in(tmp.path), std::vector<std::string>{"report.pdf"});

  // A new name, and a directory, which is refused.
  auto fresh = files::Replacement::open((tmp.path / "new.txt").string());
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(fresh->commit());
  EXPECT_EQ(read_all(tmp.path / "new.txt"), "");
  auto dir = files::Replacement::open(tmp.path.string());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().code, error::Code::Storage);
}

// A name as long as the file system allows (the program's own safe names reach 253 bytes) is replaced as any
// other: the new file's name beside it while it is written does not grow with the chosen one.
TEST(Replacement, ANameOfTheLongestLengthIsReplaced) {
  TempDir tmp;
  for (const std::size_t bytes : {250u, 255u}) {
    // Three-byte characters are added while they fit within bytes minus 4, then 'x' pads up to
    // that and ".pdf" follows. For 255: 83 characters make 249 bytes, 2 x's make 251, ".pdf" makes
    // 255; for 250: 82 characters make 246, no padding.
    std::string name;
    while (name.size() + 3 <= bytes - 4) name += "\xe6\x96\x87";  // 文
    name += std::string(bytes - 4 - name.size(), 'x') + ".pdf";
    ASSERT_EQ(name.size(), bytes);
    const fs::path file = tmp.path / name;
    write_all(file, "old");
    auto r = files::Replacement::open(file.string());
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_TRUE(r->write("new"));
    const auto done = r->commit();
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(read_all(file), "new");
    EXPECT_EQ(names_in(tmp.path), std::vector<std::string>{name});
    fs::remove(file);
  }
}

// A symbolic link chosen as the name stays a link; the file it points to is replaced whole, or kept.
TEST(Replacement, ALinkKeepsPointingAtItsFile) {
  TempDir tmp;
  fs::create_directories(tmp.path / "real");
  fs::create_directories(tmp.path / "links");
  write_all(tmp.path / "real" / "data.bin", "original");
  fs::create_symlink("../real/data.bin", tmp.path / "links" / "data.bin");
  {
    // A replacement opened through the link and dropped after a write leaves the link's target
    // with its original bytes.
    auto dropped = files::Replacement::open((tmp.path / "links" / "data.bin").string());
    ASSERT_TRUE(dropped);
    ASSERT_TRUE(dropped->write("half"));
  }
  EXPECT_EQ(read_all(tmp.path / "real" / "data.bin"), "original");
  // A commit through the link replaces the target's bytes while the link stays a link, and neither
  // folder is left with an extra name.
  auto r = files::Replacement::open((tmp.path / "links" / "data.bin").string());
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->write("replaced"));
  ASSERT_TRUE(r->commit());
  EXPECT_TRUE(fs::is_symlink(tmp.path / "links" / "data.bin"));
  EXPECT_EQ(read_all(tmp.path / "real" / "data.bin"), "replaced");
  EXPECT_EQ(names_in(tmp.path / "real"), std::vector<std::string>{"data.bin"});
  EXPECT_EQ(names_in(tmp.path / "links"), std::vector<std::string>{"data.bin"});
}

// A full disk fails the write with the system's text; a program killed mid-write leaves the old file alone.
TEST(Replacement, FullDiskAndKillLeaveTheOldFile) {
  TempDir tmp;
  const fs::path file = tmp.path / "big.iso";
  const std::string old(4000, 'o');
  write_all(file, old);
  {
    // The file size limit is lowered to 10000 bytes with SIGXFSZ ignored, so a write past it fails
    // instead of ending the process; both are restored before any ASSERT can return from the test.
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto* previous = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 10000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto r = files::Replacement::open(file.string());
    // If open failed, w stays a default Result and the ASSERT_TRUE(r) below reports the failure.
    auto w = r ? r->write(std::string(50000, 'n')) : error::Result<void>();
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    ASSERT_TRUE(r);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().code, error::Code::Storage);
  }
  EXPECT_EQ(read_all(file), old);
  EXPECT_EQ(names_in(tmp.path), std::vector<std::string>{"big.iso"});

  // The child writes 1 MiB and then kills itself with SIGKILL, so no destructor runs; the parent
  // expects a death by signal, the old bytes unchanged and no other name in the folder.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto r = files::Replacement::open(file.string());
    if (r) (void)r->write(std::string(1 << 20, 'k'));
    ::raise(SIGKILL);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(read_all(file), old);
  EXPECT_EQ(names_in(tmp.path), std::vector<std::string>{"big.iso"});
}
