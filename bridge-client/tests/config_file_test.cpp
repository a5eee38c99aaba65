/*
 * Checks how the bridge configuration is read from a JSON file and encoded back to text. The
 * fixture writes each content to a temporary file and hands its path to ReadConfigFile, which
 * returns a record beside an Error. Tables cover accepted and refused contents, and separate tests
 * cover paths that cannot be queried or read. The encoding test compares exact text first and then
 * reads an encoded record back.
 */
#include "bridge-client/config_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace ostrel::bridge {
namespace {

namespace fs = std::filesystem;

// The process id in the directory name keeps test processes that run at the same time out of each
// other's files.
class ConfigFileTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("config_file_test." + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Every call overwrites the same file, so a content must be read before the next is written. The
  // temporary stream closes at the end of its statement, which puts the bytes on disk before the
  // path is returned. Binary mode keeps them exact.
  std::string write(const std::string& content) {
    const auto path = (dir_ / "bridge.json").string();
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    return path;
  }

  fs::path dir_;
};

TEST_F(ConfigFileTest, AcceptedContents) {
  const BridgeConfigFile full{"tok", "sec", {"r1.example:22", "r2.example:22"}};
  // Key names match in any letter case, and unknown keys are skipped, even one that holds a nested
  // "Servers". A null, for the whole document or for one field, leaves the empty value. Server
  // entries are kept as written, with their spaces and empty strings.
  const std::pair<std::string, BridgeConfigFile> cases[] = {
      {R"({"AccessToken":"tok","TokenSecret":"sec","Servers":["r1.example:22","r2.example:22"]})", full},
      {R"({"accesstoken":"tok","tokensecret":"sec","servers":["r1.example:22","r2.example:22"]})", full},
      {"{\n  \"TokenSecret\": \"sec\",\n  \"Extra\": {\"Servers\": 1},\n  \"AccessToken\": \"tok\",\n"
       "  \"Servers\": [\"r1.example:22\", \"r2.example:22\"], \"n\": [true, null]\n}\n",
       full},
      {"{}", {}},
      {"null", {}},
      {" null\n", {}},
      {R"({"AccessToken":null,"Servers":null})", {}},
      {R"({"Servers":[" r:1 ","","x"]})", {"", "", {" r:1 ", "", "x"}}},
  };
  for (const auto& [content, expected] : cases) {
    SCOPED_TRACE(content);
    auto [got, err] = ReadConfigFile(write(content));
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(got.Username, expected.Username);
    EXPECT_EQ(got.Password, expected.Password);
    EXPECT_EQ(got.Servers, expected.Servers);
  }
}

TEST_F(ConfigFileTest, DecodingFailuresGiveAnEmptyRecord) {
  // Several rows hold a valid AccessToken ahead of the fault, such as a number among the servers
  // or a missing closing brace. The empty Username expected below then proves that no partly
  // filled record gets out.
  const std::string cases[] = {
      "",
      " \n\t",
      "\xEF\xBB\xBF{}",
      R"({"AccessToken":"tok"}{"AccessToken":"tok"})",
      R"({"AccessToken":"tok","Servers":"r:22"})",
      R"({"AccessToken":"tok","Servers":["r:22",22]})",
      R"({"AccessToken":1})",
      R"(["r:22"])",
      R"({"AccessToken":"tok")",
  };
  for (const auto& content : cases) {
    SCOPED_TRACE(content);
    auto [got, err] = ReadConfigFile(write(content));
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.message().starts_with("json: ")) << err.message();
    EXPECT_EQ(got.Username, "");
    EXPECT_TRUE(got.Servers.empty());
  }
}

TEST_F(ConfigFileTest, MissingPathIsTheStatFailure) {
  const auto path = (dir_ / "absent.json").string();
  auto [got, err] = ReadConfigFile(path);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "stat " + path + ": no such file or directory");

  // A path that goes on below a regular file fails with "not a directory", a different system
  // error from that of an absent name.
  const auto below_file = write("{}") + "/x";
  EXPECT_EQ(ReadConfigFile(below_file).second.message(), "stat " + below_file + ": not a directory");
}

TEST_F(ConfigFileTest, UnreadableFileIsADecodingFailure) {
  // A directory passes the status query but cannot be read as a file.
  auto [got, err] = ReadConfigFile(dir_.string());
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with("json: ")) << err.message();
}

TEST(ConfigFileEncode, CompactFormReadsBack) {
  const std::pair<BridgeConfigFile, std::string> cases[] = {
      {{"tok", "sec", {"r1:22", "r2:22"}}, R"({"AccessToken":"tok","TokenSecret":"sec","Servers":["r1:22","r2:22"]})"},
      {{}, R"({"AccessToken":"","TokenSecret":"","Servers":[]})"},
      {{"a<b>&", "q\"\\\n\xe2\x80\xa8", {"bad\xff"}},
       R"({"AccessToken":"a\u003cb\u003e\u0026","TokenSecret":"q\"\\\n\u2028","Servers":["bad\ufffd"]})"},
  };
  for (const auto& [record, text] : cases) {
    EXPECT_EQ(EncodeConfigFile(record), text);
  }

  const fs::path path = fs::temp_directory_path() / ("config_file_encode." + std::to_string(::getpid()));
  const BridgeConfigFile record{"tok", "s e c", {"r1:22", " r2:22"}};
  std::ofstream(path, std::ios::binary) << EncodeConfigFile(record);
  auto [back, err] = ReadConfigFile(path.string());
  // This test has no fixture to clean up after it, so the file goes before the first assertion
  // that could leave the test early.
  fs::remove(path);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(back.Username, record.Username);
  EXPECT_EQ(back.Password, record.Password);
  EXPECT_EQ(back.Servers, record.Servers);
}

}  // namespace
}  // namespace ostrel::bridge
