/*
 * Exercises the configuration file's write, link check, directory probe and existence check on a
 * real file system. Each test works in its own temporary directory, and compares directory
 * listings or whole-tree snapshots to show that no temporary or probe file stays behind. The link
 * tests build layouts of directories and symbolic links and run the check, the probe and the write
 * on the same path, since the three must agree on what is refused. Cases that need a foreign owner
 * run only as root.
 */
#include "bridge-client/cmd/ostrel-bridge-config/core.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

namespace ostrel::setup {
namespace {

namespace fs = std::filesystem;

class ConfigFiles : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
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
  // Keeps the permission, set-id and sticky bits and drops the file type. stat follows links, so
  // for a link this is the mode of its target.
  static unsigned mode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  // Sorted because directory iteration has no fixed order.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Every name under dir_: a file with its content, a link with its target.
  std::map<std::string, std::string> tree() const {
    std::map<std::string, std::string> out;
    // The iterator does not descend into linked directories, so a link appears once, as a link,
    // and loops cannot trap it.
    for (const auto& e : fs::recursive_directory_iterator(dir_)) {
      // The link test must come first, because is_regular_file follows links and would record the
      // target's content instead. Directories map to empty text; modes and owners are not
      // recorded.
      out[e.path().string()] = e.is_symlink()        ? "-> " + fs::read_symlink(e.path()).string()
                               : e.is_regular_file() ? slurp(e.path())
                                                     : "";
    }
    return out;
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

TEST_F(ConfigFiles, ReplacesLongerExistingFileWhole) {
  // The old content is longer than the new record, so overwriting without truncation would leave a
  // tail of x characters.
  put(path_, std::string(4096, 'x'));
  // The loose mode shows that the new file gets 0600 instead of inheriting the old file's
  // permissions.
  chmod(path_.c_str(), 0644);
  ASSERT_FALSE(writeConfig(path_, kRecord));
  EXPECT_EQ(slurp(path_), kRecordJson);
  EXPECT_EQ(mode(path_), 0600u);
  EXPECT_EQ(entries(), std::vector<std::string>{"bridge.json"});
}

TEST_F(ConfigFiles, DirectoryAtThePathFailsAndLeavesNothingBehind) {
  fs::create_directory(path_);
  // The content makes the directory non-empty and proves afterwards that the failed write did not
  // touch it.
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
    // Clears the previous case's target, so the dangling case really starts without a file.
    for (const auto& e : fs::directory_iterator(elsewhere)) fs::remove(e.path());
    for (const auto& [name, target] : c.links) fs::create_symlink(target, dir_ / name);
    // The old target is 300 bytes long with mode 0644, so both its content and its mode must
    // change.
    if (c.target_exists) {
      put(elsewhere / "real.json", std::string(300, 'o'));
      chmod((elsewhere / "real.json").c_str(), 0644);
    }

    ASSERT_FALSE(writeConfig(path_, kRecord));
    EXPECT_TRUE(fs::is_symlink(path_));
    EXPECT_EQ(slurp(elsewhere / "real.json"), kRecordJson);
    EXPECT_EQ(mode(elsewhere / "real.json"), 0600u);
    // Exactly one entry means real.json is there and no temporary file remains beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 1);
    // For the chain this is 3: two links and the directory "elsewhere".
    EXPECT_EQ(entries().size(), c.links.size() + 1) << "only the links and the other directory";
    // Frees the link names, since create_symlink fails if the next case finds bridge.json still
    // present.
    for (const auto& link : c.links) fs::remove(dir_ / link.first);
  }
}

// Root runs the tool: a link, or the directory a chain ends in, that another
// user can change would let that user pick the file root replaces. Each
// layout is built afresh under dir_: conf/ holds the configured path,
// victim.txt stands for any file of root's. "other" is uid 65534.
TEST_F(ConfigFiles, FollowsOnlyLinksNoOtherUserCanChange) {
  constexpr uid_t kOther = 65534;
  // Nodes are created in list order, so a directory must come before anything inside it. A link
  // may name a target that does not exist yet. For links the mode is ignored.
  struct Node {
    std::string path;    // under dir_
    std::string target;  // a link's target text; empty for a directory
    mode_t mode = 0755;  // a directory's
    uid_t owner = 0;
  };
  // kRefused means the link rules reject the path, in the early check as well as in the write.
  // kFailed means the links pass but the write itself fails.
  enum Outcome { kWritten, kRefused, kFailed };
  struct Case {
    const char* name;
    std::vector<Node> nodes;
    Outcome outcome;
    std::string written = {};  // under dir_, for kWritten
  };
  const Case cases[] = {
      {"a chain through a directory others can write",
       {{"shared", "", 0777}, {"conf/bridge.json", "../shared/bridge.json"}, {"shared/bridge.json", "../victim.txt"}},
       kRefused},
      {"a chain through a directory group can write",
       {{"shared", "", 0775}, {"conf/bridge.json", "../shared/bridge.json"}, {"shared/bridge.json", "../victim.txt"}},
       kRefused},
      {"a chain through another user's directory",
       {{"shared", "", 0755, kOther},
        {"conf/bridge.json", "../shared/bridge.json"},
        {"shared/bridge.json", "../victim.txt"}},
       kRefused},
      {"a link owned by another user",
       {{"conf/bridge.json", "../victim.txt", 0, kOther}},
       kRefused},
      {"a link into a directory others can write",
       {{"drop", "", 01777}, {"conf/bridge.json", "../drop/bridge.json"}},
       kRefused},
      {"a link into another user's directory",
       {{"drop", "", 0755, kOther}, {"conf/bridge.json", "../drop/bridge.json"}},
       kRefused},
      {"a link to a directory: the rename fails",
       {{"real", ""}, {"real/bridge.json", ""}, {"conf/bridge.json", "../real/bridge.json"}},
       kFailed},
      {"root's chain through closed directories",
       {{"shared", ""}, {"real", "", 0700},
        {"conf/bridge.json", "../shared/bridge.json"}, {"shared/bridge.json", "/DIR/real/bridge.json"}},
       kWritten, "real/bridge.json"},
      {"no link: an open directory is written as before",
       {{"conf", "", 0777}},
       kWritten, "conf/bridge.json"},
  };
  // Giving files to another user needs root; without it the cases with a foreign owner are skipped
  // and the rest still run.
  const bool root = geteuid() == 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case from an empty directory, so no link or mode carries over from the one
    // before.
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove_all(e.path());
    fs::create_directory(dir_ / "conf");
    put(dir_ / "victim.txt", "victim");
    bool skip = false;
    for (const auto& n : c.nodes) {
      const fs::path p = dir_ / n.path;
      if (n.target.empty()) {
        // Does nothing when the directory exists, which lets a case list "conf" just to change its
        // mode.
        fs::create_directories(p);
        // Set explicitly because the mode given at creation is narrowed by the process umask,
        // which would close the group and other write bits these cases need.
        ASSERT_EQ(chmod(p.c_str(), n.mode), 0);
      } else {
        std::string target = n.target;
        // Makes an absolute link although the temporary directory's name is unknown beforehand:
        // "/DIR/real/bridge.json" loses its first 5 characters and becomes "real/bridge.json"
        // under dir_.
        if (target.starts_with("/DIR/")) target = (dir_ / target.substr(5)).string();
        fs::create_symlink(target, p);
      }
      // lchown changes the link itself; chown would follow it and change the target's owner
      // instead.
      if (n.owner != 0) skip = skip || !root || lchown(p.c_str(), n.owner, n.owner) != 0;
    }
    if (skip) {
      std::cout << "[ skipped ] " << c.name << ": changing a file's owner needs root\n";
      continue;
    }
    const std::string path = (dir_ / "conf" / "bridge.json").string();
    // Taken once the layout is complete and before any call under test, so each later difference
    // comes from those calls.
    std::map<std::string, std::string> before = tree();

    // Same order as in the tool: link check, directory probe, then the write.
    const Error checked = checkConfigLinks(path);
    const bool writable = isConfigDirectoryWritable(path);
    const Error err = writeConfig(path, kRecord);
    std::map<std::string, std::string> after = tree();
    EXPECT_EQ(slurp(dir_ / "victim.txt"), "victim");
    // In the kFailed case the probe still succeeds, because the directory can be written and only
    // the final rename meets an obstacle.
    EXPECT_EQ(writable, c.outcome != kRefused) << "the probe tries the directory written, and only that";
    if (c.outcome == kWritten) {
      EXPECT_FALSE(checked) << checked.message();
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(slurp(dir_ / c.written), kRecordJson);
      // The written file is the one permitted difference, so it is taken out of both snapshots;
      // erasing a name that was absent before does nothing.
      after.erase((dir_ / c.written).string());
      before.erase((dir_ / c.written).string());
      EXPECT_EQ(after, before) << "nothing else is created or changed";
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(after, before) << "nothing written, no temporary file left in any directory";
    if (c.outcome == kRefused) {
      // Both calls must give the same text, so the user sees the same reason whichever one
      // refuses.
      EXPECT_EQ(checked.message(), err.message()) << "refused before the service is asked";
      EXPECT_TRUE(err.message().starts_with("not following the link ") ||
                  err.message().starts_with("not writing into "))
          << err.message();
    } else {
      EXPECT_FALSE(checked) << "a failure other than a refusal is left to the write: " << checked.message();
      // The message names the configured path, not the place the link leads to.
      EXPECT_TRUE(err.message().starts_with("replace " + path + ": ")) << err.message();
    }
  }
}

// First bridge.json and b point at each other. Then b points into a missing directory, so the
// chain ends but the file cannot be created. The links themselves must survive both failures.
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
  // The error must name the path, because the caller prints only this message.
  EXPECT_NE(err.message().find(path), std::string::npos) << err.message();
}

TEST_F(ConfigFiles, ProbeCreatesAndRemovesItsFile) {
  EXPECT_TRUE(isConfigDirectoryWritable(path_));
  EXPECT_TRUE(entries().empty());

  // The probe file is the configured path with ".test" added. One left by an interrupted run must
  // neither block the probe nor outlive it.
  put(path_ + ".test", "leftover");
  EXPECT_TRUE(isConfigDirectoryWritable(path_));
  EXPECT_TRUE(entries().empty()) << "a leftover probe file is removed";
}

// Through a link, the directory that must be writable is the one the link
// leads to; its probe file is removed there, where no purge would look.
TEST_F(ConfigFiles, ProbeTriesWhereTheLinkLeads) {
  // The link is dangling on purpose: the probe needs the target's directory, not the target file.
  fs::create_directory(dir_ / "elsewhere");
  fs::create_symlink("elsewhere/real.json", path_);
  EXPECT_TRUE(isConfigDirectoryWritable(path_));
  EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
  EXPECT_EQ(entries(), (std::vector<std::string>{"bridge.json", "elsewhere"}));

  fs::remove(path_);
  fs::create_symlink("absent/real.json", path_);
  EXPECT_FALSE(isConfigDirectoryWritable(path_)) << "the link leads into a missing directory";
}

TEST_F(ConfigFiles, ProbeFails) {
  EXPECT_FALSE(isConfigDirectoryWritable((dir_ / "absent" / "bridge.json").string()));
  // Occupying the probe's own name makes it fail even though the directory is writable.
  fs::create_directory(path_ + ".test");
  EXPECT_FALSE(isConfigDirectoryWritable(path_)) << "a directory at the probe path cannot be opened";
}

// Even an empty file or a directory counts, so neither is replaced without -replace. The link is
// followed, which is why a dangling one does not count.
TEST_F(ConfigFiles, AnythingAtThePathCountsAsExisting) {
  EXPECT_FALSE(hasExistingConfigFile(path_));
  put(path_, "");
  EXPECT_TRUE(hasExistingConfigFile(path_));
  fs::remove(path_);
  fs::create_directory(path_);
  EXPECT_TRUE(hasExistingConfigFile(path_));
  fs::remove(path_);
  fs::create_symlink(dir_ / "nowhere", path_);
  EXPECT_FALSE(hasExistingConfigFile(path_)) << "a dangling link leads to nothing";
}

}  // namespace
}  // namespace ostrel::setup
