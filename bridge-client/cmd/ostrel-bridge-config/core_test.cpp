/*
 * Runs the setup tool's checks and its file writing against real files in a temporary directory
 * made for each test. A test lays out files, directories or links there, calls one function, then
 * reads back content, mode bits and the directory listing; the listing shows whether a temporary
 * or probe file was left behind. An Error counts as true when it holds a failure, so ASSERT_FALSE
 * around writeConfig means that the write succeeded.
 */
#include "bridge-client/cmd/ostrel-bridge-config/core.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace ostrel::setup {
namespace {

namespace fs = std::filesystem;

// mkdtemp makes the directory with mode 0700 and this user as owner, which the link tests rely on:
// resolveDestination refuses a link whose directory group or others can write to.
class ConfigFiles : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/setup-core-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = (dir_ / "bridge.json").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  // The mask keeps the permission, set-id and sticky bits and drops the file type, so a result can
  // be compared with 0600 directly.
  static unsigned mode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  // Directory iteration has no fixed order, so the names are sorted before they are compared with
  // a literal list.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
  std::string path_;
};

const bridge::BridgeConfigFile kRecord{"tok<1>", "s&c", {"r1.example:22", "r2.example:22"}};
const std::string kRecordJson =
    R"({"AccessToken":"tok\u003c1\u003e","TokenSecret":"s\u0026c","Servers":["r1.example:22","r2.example:22"]})";

TEST_F(ConfigFiles, WritesCompactJsonPrivately) {
  ASSERT_FALSE(writeConfig(path_, kRecord));
  EXPECT_EQ(slurp(path_), kRecordJson);
  EXPECT_EQ(mode(path_), 0600u);
  EXPECT_EQ(entries(), std::vector<std::string>{"bridge.json"});
}

// The old file is longer than the JSON, so writing over it in place without truncation would leave
// a tail of "x". The mode changes from 0644 to 0600 because a new file takes the name.
TEST_F(ConfigFiles, ReplacesLongerExistingFileWhole) {
  put(path_, std::string(4096, 'x'));
  chmod(path_.c_str(), 0644);
  ASSERT_FALSE(writeConfig(path_, kRecord));
  EXPECT_EQ(slurp(path_), kRecordJson);
  EXPECT_EQ(mode(path_), 0600u);
  EXPECT_EQ(entries(), std::vector<std::string>{"bridge.json"});
}

// The temporary file is written in full before renameat refuses to put a file over a directory, so
// this covers the clean-up after a late failure.
TEST_F(ConfigFiles, DirectoryAtThePathFailsAndLeavesNothingBehind) {
  fs::create_directory(path_);
  put(fs::path(path_) / "keep", "k");
  const Error err = writeConfig(path_, kRecord);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find(path_), std::string::npos) << err.message();
  EXPECT_EQ(entries(), std::vector<std::string>{"bridge.json"});
  EXPECT_EQ(slurp(fs::path(path_) / "keep"), "k");
}

// The link stays where the administrator put it; the file it leads to is
// replaced atomically, with nothing left beside the link or the file.
TEST_F(ConfigFiles, WritesThroughSymbolicLinks) {
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directory(elsewhere);
  // Links are made in the order listed, and a link may be created before its target exists. The
  // directory "elsewhere" takes its mode from the umask, which must clear group and other write or
  // the links are refused.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // link name -> its target text
    bool target_exists;
  } cases[] = {
      {"absolute", {{"bridge.json", (elsewhere / "real.json").string()}}, true},
      {"relative", {{"bridge.json", "elsewhere/real.json"}}, true},
      {"dangling: the file is created", {{"bridge.json", "elsewhere/real.json"}}, false},
      {"a chain", {{"bridge.json", "hop"}, {"hop", "elsewhere/../elsewhere/real.json"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one directory, so the previous case's real.json has to go first; otherwise
    // the dangling case would find a target.
    for (const auto& e : fs::directory_iterator(elsewhere)) fs::remove(e.path());
    for (const auto& [name, target] : c.links) fs::create_symlink(target, dir_ / name);
    if (c.target_exists) {
      put(elsewhere / "real.json", std::string(300, 'o'));
      chmod((elsewhere / "real.json").c_str(), 0644);
    }

    ASSERT_FALSE(writeConfig(path_, kRecord));
    EXPECT_TRUE(fs::is_symlink(path_));
    EXPECT_EQ(slurp(elsewhere / "real.json"), kRecordJson);
    EXPECT_EQ(mode(elsewhere / "real.json"), 0600u);
    EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 1);
    // For the chain this is two links plus "elsewhere", so 3 entries.
    EXPECT_EQ(entries().size(), c.links.size() + 1) << "only the links and the other directory";
    for (const auto& link : c.links) fs::remove(dir_ / link.first);
  }
}

// First bridge.json and b point at each other until the link limit ends the walk. Then b leads
// into a directory that does not exist, which fails when that directory is opened.
TEST_F(ConfigFiles, LinkLoopAndMissingTargetDirectoryFail) {
  fs::create_symlink("b", path_);
  fs::create_symlink("bridge.json", dir_ / "b");
  EXPECT_TRUE(writeConfig(path_, kRecord));
  fs::remove(dir_ / "b");
  fs::create_symlink("absent/real.json", dir_ / "b");
  EXPECT_TRUE(writeConfig(path_, kRecord));
  EXPECT_EQ(entries(), (std::vector<std::string>{"b", "bridge.json"}));
}

TEST_F(ConfigFiles, MissingDirectoryFailsWrite) {
  const std::string path = (dir_ / "absent" / "bridge.json").string();
  const Error err = writeConfig(path, kRecord);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find(path), std::string::npos) << err.message();
}

TEST_F(ConfigFiles, ProbeCreatesAndRemovesItsFile) {
  EXPECT_TRUE(isConfigDirectoryWritable(path_));
  EXPECT_TRUE(entries().empty());

  // The probe is opened without O_EXCL, so a file already under that name is truncated and removed
  // instead of making the check fail.
  put(path_ + ".test", "leftover");
  EXPECT_TRUE(isConfigDirectoryWritable(path_));
  EXPECT_TRUE(entries().empty()) << "a leftover probe file is removed";
}

TEST_F(ConfigFiles, ProbeFails) {
  EXPECT_FALSE(isConfigDirectoryWritable((dir_ / "absent" / "bridge.json").string()));
  // Opening a directory for writing fails whatever the permissions, so this case also holds when
  // the tests run as root.
  fs::create_directory(path_ + ".test");
  EXPECT_FALSE(isConfigDirectoryWritable(path_)) << "a directory at the probe path cannot be opened";
}

TEST_F(ConfigFiles, AnythingAtThePathCountsAsExisting) {
  EXPECT_FALSE(hasExistingConfigFile(path_));
  put(path_, "");
  EXPECT_TRUE(hasExistingConfigFile(path_));
  fs::remove(path_);
  fs::create_directory(path_);
  EXPECT_TRUE(hasExistingConfigFile(path_));
  fs::remove(path_);
  // The check uses stat, which follows links and so fails when the target is absent.
  fs::create_symlink(dir_ / "nowhere", path_);
  EXPECT_FALSE(hasExistingConfigFile(path_)) << "a dangling link leads to nothing";
}

}  // namespace
}  // namespace ostrel::setup
