// The preloaded test process shares POSIX shared memory and semaphores with
// processes that are not preloaded (/dev/shm is the real one).
#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "fixture/virtual_camera_test.h"
#include "support/run_tool.h"

namespace {

// Environment for the peer program. With LD_PRELOAD empty, the loader adds no library to it.
const std::map<std::string, std::string> kNotPreloaded = {{"LD_PRELOAD", ""}, {"UMOCKDEV_DIR", ""}};

// Checks three directions in turn: the peer reads what this process wrote, this process reads what
// the peer wrote, and a post by the peer wakes this process.
TEST(PreloadedProcess, SharesPosixSharedMemoryAndSemaphoresWithOtherProcesses) {
  ASSERT_TRUE(ovtest::VirtualCamera::available()) << "runs under the emulator";
  ASSERT_NE(std::getenv("LD_PRELOAD"), nullptr);
  // The process ID keeps parallel runs apart, and O_EXCL makes a name that already exists an
  // error.
  const std::string shm = "/vcam-test-shm-" + std::to_string(getpid());
  const std::string sem = "/vcam-test-sem-" + std::to_string(getpid());

  const int fd = shm_open(shm.c_str(), O_CREAT | O_RDWR | O_EXCL, 0600);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  // A new shared memory object has size zero; touching the mapping before it is sized would raise
  // SIGBUS.
  ASSERT_EQ(ftruncate(fd, 4096), 0);
  auto* map = static_cast<char*>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  ASSERT_NE(map, MAP_FAILED);
  std::strcpy(map, "from the preloaded side");
  const auto read = vcamtest::runProgram({SHM_PEER_PATH, "read", shm}, kNotPreloaded);
  EXPECT_EQ(read.status, 0);
  // Going through c_str() cuts the output at the first null byte, so padding after the text does
  // not matter.
  EXPECT_EQ(std::string(read.out.c_str()), "from the preloaded side");

  const std::string other = shm + "-peer";
  ASSERT_EQ(vcamtest::runProgram({SHM_PEER_PATH, "write", other, "from the other side"}, kNotPreloaded).status, 0);
  const int otherFd = shm_open(other.c_str(), O_RDONLY, 0);
  ASSERT_GE(otherFd, 0);
  char buffer[64] = {};
  EXPECT_EQ(::read(otherFd, buffer, sizeof buffer - 1), 19);
  EXPECT_STREQ(buffer, "from the other side");

  sem_t* semaphore = sem_open(sem.c_str(), O_CREAT | O_EXCL, 0600, 0);
  ASSERT_NE(semaphore, SEM_FAILED) << std::strerror(errno);
  ASSERT_EQ(vcamtest::runProgram({SHM_PEER_PATH, "post", sem}, kNotPreloaded).status, 0);
  timespec deadline{};
  clock_gettime(CLOCK_REALTIME, &deadline);
  // sem_timedwait takes an absolute CLOCK_REALTIME time, not a duration. The semaphore starts at
  // 0, so the wait needs the peer's post.
  deadline.tv_sec += 5;
  EXPECT_EQ(sem_timedwait(semaphore, &deadline), 0) << "the other process's post arrives";

  sem_close(semaphore);
  sem_unlink(sem.c_str());
  munmap(map, 4096);
  close(fd);
  close(otherFd);
  shm_unlink(shm.c_str());
  shm_unlink(other.c_str());
}

}  // namespace
