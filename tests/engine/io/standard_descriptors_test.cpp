// A program started with some of descriptors 0 to 2 closed: after the guard each of them
// is /dev/null, open for reading and writing, the ones that were open are untouched, and
// the next file opened gets a number above them.
#include "engine/io/standard_descriptors.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tolvane::engine {
namespace {

struct ClosedCase {
  const char* name;
  std::vector<int> closed;
};

void PrintTo(const ClosedCase& c, std::ostream* os) { *os << c.name; }

// What the child reports through its exit status.
enum ChildResult {
  kAllWell = 0,
  kGuardFailed = 10,
  kNotOpen = 20,            // + descriptor
  kNotNullDevice = 30,      // + descriptor
  kNotReadWrite = 40,       // + descriptor
  kOpenStreamChanged = 50,  // + descriptor
  kNextFileTooLow = 60,
};

int checkInChild(const std::vector<int>& closed) {
  struct stat nullDevice {};
  if (::stat("/dev/null", &nullDevice) != 0) return kGuardFailed;
  struct stat before[3]{};
  for (int fd = 0; fd < 3; ++fd) ::fstat(fd, &before[fd]);
  for (int fd : closed) ::close(fd);

  if (!openClosedStandardDescriptors()) return kGuardFailed;

  for (int fd = 0; fd < 3; ++fd) {
    struct stat now {};
    if (::fstat(fd, &now) != 0) return kNotOpen + fd;
    const bool wasClosed = std::find(closed.begin(), closed.end(), fd) != closed.end();
    if (wasClosed) {
      if (!S_ISCHR(now.st_mode) || now.st_rdev != nullDevice.st_rdev) return kNotNullDevice + fd;
      if ((::fcntl(fd, F_GETFL) & O_ACCMODE) != O_RDWR) return kNotReadWrite + fd;
    } else if (now.st_dev != before[fd].st_dev || now.st_ino != before[fd].st_ino) {
      return kOpenStreamChanged + fd;
    }
  }
  const int next = ::open("/dev/null", O_RDONLY);
  if (next <= STDERR_FILENO) return kNextFileTooLow;
  return kAllWell;
}

class StandardDescriptorsTest : public ::testing::TestWithParam<ClosedCase> {};

TEST_P(StandardDescriptorsTest, ClosedOnesBecomeTheNullDevice) {
  // Standard output is a pipe here, so that an open stream that is not /dev/null is seen to
  // be left alone.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    ::_exit(checkInChild(GetParam().closed));
  }
  ::close(out[0]);
  ::close(out[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kAllWell);
}

INSTANTIATE_TEST_SUITE_P(Closed, StandardDescriptorsTest,
                         ::testing::Values(ClosedCase{"None", {}}, ClosedCase{"Input", {0}},
                                           ClosedCase{"Output", {1}}, ClosedCase{"Error", {2}},
                                           ClosedCase{"InputAndOutput", {0, 1}},
                                           ClosedCase{"OutputAndError", {1, 2}},
                                           ClosedCase{"All", {0, 1, 2}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolvane::engine
