// The start-up hook's data directory.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "shell/startup.h"

namespace {

TEST(ShellStartup, DataDirectoryMustBeUsable) {
  char tmpl[] = "/tmp/quenlor-shell-test-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string home = tmpl;
  auto made = startup::prepare_data_dir(home + "/deep/share");
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(*made, home + "/deep/share/com.quenlor.mail");
  EXPECT_TRUE(startup::prepare_data_dir(home + "/deep/share"));  // exists already
  // A folder restored from a backup with a mode that lets others in is the user's alone again.
  ::chmod(made->c_str(), 0755);
  EXPECT_TRUE(startup::prepare_data_dir(home + "/deep/share"));
  struct stat st {};
  ASSERT_EQ(::stat(made->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  auto under_file = startup::prepare_data_dir("/dev/null/share");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(*under_file.error().detail, "/dev/null/share/com.quenlor.mail: Not a directory");
  EXPECT_FALSE(startup::prepare_data_dir(""));
  std::system(("rm -rf " + home).c_str());
}

}  // namespace
