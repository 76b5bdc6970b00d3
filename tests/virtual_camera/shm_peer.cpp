// Helper for preload_test: a program that runs without the umockdev preload
// and touches POSIX shared memory and semaphores.
//   shm_peer read NAME         prints the shared memory object's content
//   shm_peer write NAME TEXT   creates it with TEXT
//   shm_peer post NAME         posts the named semaphore
#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string op = argv[1];
  if (op == "read") {
    const int fd = shm_open(argv[2], O_RDONLY, 0);
    if (fd < 0) return 3;
    struct stat st {};
    fstat(fd, &st);
    std::string content(static_cast<size_t>(st.st_size), '\0');
    if (read(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) return 4;
    std::fputs(content.c_str(), stdout);
    return 0;
  }
  if (op == "write" && argc == 4) {
    const int fd = shm_open(argv[2], O_CREAT | O_RDWR | O_TRUNC, 0600);
    if (fd < 0) return 3;
    const size_t n = std::strlen(argv[3]);
    return write(fd, argv[3], n) == static_cast<ssize_t>(n) ? 0 : 4;
  }
  if (op == "post") {
    sem_t* sem = sem_open(argv[2], 0);
    if (sem == SEM_FAILED) return 3;
    return sem_post(sem) == 0 ? 0 : 4;
  }
  return 2;
}
