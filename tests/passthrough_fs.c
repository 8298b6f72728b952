// A file system in user space that passes a directory through, for the
// tests and the bench: where asked, it lists entries without their types,
// as some file systems do, refuses to open files, as a user without the
// right to read them meets them, and is slow, as storage over a network
// is, with a set delay in every getattr, opendir and readdir. It makes no
// unnamed files: O_TMPFILE is refused on it, as on many file systems.
//
//   passthrough_fs [--delay-us=N] [--no-types] [--unreadable]
//                  [FUSE options] SOURCE MOUNT
//
// FUSE's own options set the rest: -o max_threads=N,max_idle_threads=N pins
// the threads that serve calls, -o attr_timeout=0,entry_timeout=0 caches
// no attributes. It goes to the background once mounted (-f keeps it in the
// foreground), and ends when the mount is unmounted.
#define FUSE_USE_VERSION 31
#define _GNU_SOURCE

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

static struct {
  const char* source;
  unsigned delay_us;
  int no_types;
  int unreadable;
  int source_fd;  // calls reach the source through it, below any mount
} options;

// How FUSE names a file removed while open.
static const char kHidden[] = ".fuse_hidden";

static const struct fuse_opt kOptions[] = {
    {"--delay-us=%u", offsetof(__typeof__(options), delay_us), 0},
    {"--no-types", offsetof(__typeof__(options), no_types), 1},
    {"--unreadable", offsetof(__typeof__(options), unreadable), 1},
    FUSE_OPT_END,
};

// The path below the source: FUSE's paths start at "/".
static const char* Below(const char* path) {
  return path[1] == '\0' ? "." : path + 1;
}

static void Delay(void) {
  if (options.delay_us == 0) return;
  struct timespec wait = {options.delay_us / 1000000,
                          (long)(options.delay_us % 1000000) * 1000};
  while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
  }
}

static int Done(int result) { return result < 0 ? -errno : 0; }

static void* Init(struct fuse_conn_info* connection, struct fuse_config* config) {
  // Inode numbers are the source's, so that a file is known by them.
  config->use_ino = 1;
  config->nullpath_ok = 1;
  // Listings give each entry's type, or none, and never attributes.
  connection->want &= ~FUSE_CAP_READDIRPLUS;
  return NULL;
}

static int GetAttr(const char* path, struct stat* status,
                   struct fuse_file_info* file) {
  Delay();
  if (file) return Done(fstat((int)file->fh, status));
  return Done(fstatat(options.source_fd, Below(path), status,
                      AT_SYMLINK_NOFOLLOW));
}

static int ReadLink(const char* path, char* target, size_t size) {
  ssize_t length = readlinkat(options.source_fd, Below(path), target, size - 1);
  if (length < 0) return -errno;
  target[length] = '\0';
  return 0;
}

static int MakeNode(const char* path, mode_t mode, dev_t device) {
  return Done(mknodat(options.source_fd, Below(path), mode, device));
}

static int MakeDirectory(const char* path, mode_t mode) {
  return Done(mkdirat(options.source_fd, Below(path), mode));
}

static int Unlink(const char* path) {
  return Done(unlinkat(options.source_fd, Below(path), 0));
}

static int RemoveDirectory(const char* path) {
  return Done(unlinkat(options.source_fd, Below(path), AT_REMOVEDIR));
}

static int Symlink(const char* target, const char* path) {
  return Done(symlinkat(target, options.source_fd, Below(path)));
}

static int Rename(const char* from, const char* to, unsigned int flags) {
  return Done(renameat2(options.source_fd, Below(from), options.source_fd,
                        Below(to), flags));
}

static int Link(const char* from, const char* to) {
  return Done(linkat(options.source_fd, Below(from), options.source_fd,
                     Below(to), 0));
}

static int ChangeMode(const char* path, mode_t mode,
                      struct fuse_file_info* file) {
  if (file) return Done(fchmod((int)file->fh, mode));
  return Done(fchmodat(options.source_fd, Below(path), mode, 0));
}

static int Truncate(const char* path, off_t size, struct fuse_file_info* file) {
  if (file) return Done(ftruncate((int)file->fh, size));
  int opened = openat(options.source_fd, Below(path), O_WRONLY | O_CLOEXEC);
  if (opened < 0) return -errno;
  int result = Done(ftruncate(opened, size));
  close(opened);
  return result;
}

static int SetTimes(const char* path, const struct timespec times[2],
                    struct fuse_file_info* file) {
  if (file) return Done(futimens((int)file->fh, times));
  return Done(utimensat(options.source_fd, Below(path), times,
                        AT_SYMLINK_NOFOLLOW));
}

static int Create(const char* path, mode_t mode, struct fuse_file_info* file) {
  int opened = openat(options.source_fd, Below(path), file->flags | O_CLOEXEC,
                      mode);
  if (opened < 0) return -errno;
  file->fh = (uint64_t)opened;
  return 0;
}

static int Open(const char* path, struct fuse_file_info* file) {
  if (options.unreadable) return -EACCES;
  return Create(path, 0, file);
}

static int Read(const char* path, char* data, size_t size, off_t offset,
                struct fuse_file_info* file) {
  (void)path;
  ssize_t done = pread((int)file->fh, data, size, offset);
  return done < 0 ? -errno : (int)done;
}

static int Write(const char* path, const char* data, size_t size,
                 off_t offset, struct fuse_file_info* file) {
  (void)path;
  ssize_t done = pwrite((int)file->fh, data, size, offset);
  return done < 0 ? -errno : (int)done;
}

static int StatFs(const char* path, struct statvfs* status) {
  (void)path;
  return Done(fstatvfs(options.source_fd, status));
}

static int Release(const char* path, struct fuse_file_info* file) {
  (void)path;
  close((int)file->fh);
  return 0;
}

static int Sync(const char* path, int data_only, struct fuse_file_info* file) {
  (void)path;
  return Done(data_only ? fdatasync((int)file->fh) : fsync((int)file->fh));
}

static int OpenDirectory(const char* path, struct fuse_file_info* file) {
  Delay();
  int opened = openat(options.source_fd, Below(path),
                      O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (opened < 0) return -errno;
  DIR* listing = fdopendir(opened);
  if (!listing) {
    int error = errno;
    close(opened);
    return -error;
  }
  file->fh = (uint64_t)(uintptr_t)listing;
  return 0;
}

// The whole listing at once, from its start: FUSE keeps it and hands it
// out in pieces. A file removed while open is kept by FUSE under a hidden
// name until it is closed; no listing shows it, as none would on a disk.
static int ReadDirectory(const char* path, void* buffer, fuse_fill_dir_t fill,
                         off_t offset, struct fuse_file_info* file,
                         enum fuse_readdir_flags flags) {
  (void)path;
  (void)offset;
  (void)flags;
  Delay();
  DIR* listing = (DIR*)(uintptr_t)file->fh;
  rewinddir(listing);
  for (;;) {
    errno = 0;
    struct dirent* entry = readdir(listing);
    if (!entry) return -errno;
    if (strncmp(entry->d_name, kHidden, sizeof kHidden - 1) == 0) continue;
    struct stat status;
    memset(&status, 0, sizeof status);
    status.st_ino = entry->d_ino;
    if (!options.no_types) status.st_mode = (mode_t)DTTOIF(entry->d_type);
    if (fill(buffer, entry->d_name, &status, 0, 0) != 0) return -ENOMEM;
  }
}

static int ReleaseDirectory(const char* path, struct fuse_file_info* file) {
  (void)path;
  closedir((DIR*)(uintptr_t)file->fh);
  return 0;
}

static const struct fuse_operations kOperations = {
    .getattr = GetAttr,
    .readlink = ReadLink,
    .mknod = MakeNode,
    .mkdir = MakeDirectory,
    .unlink = Unlink,
    .rmdir = RemoveDirectory,
    .symlink = Symlink,
    .rename = Rename,
    .link = Link,
    .chmod = ChangeMode,
    .truncate = Truncate,
    .open = Open,
    .read = Read,
    .write = Write,
    .statfs = StatFs,
    .release = Release,
    .fsync = Sync,
    .opendir = OpenDirectory,
    .readdir = ReadDirectory,
    .releasedir = ReleaseDirectory,
    .init = Init,
    .create = Create,
    .utimens = SetTimes,
};

// The first argument that is no option is the source; the rest go to FUSE.
static int TakeSource(void* data, const char* argument, int key,
                      struct fuse_args* arguments) {
  (void)data;
  (void)arguments;
  if (key == FUSE_OPT_KEY_NONOPT && !options.source) {
    options.source = argument;
    return 0;
  }
  return 1;
}

int main(int argc, char* argv[]) {
  struct fuse_args arguments = FUSE_ARGS_INIT(argc, argv);
  if (fuse_opt_parse(&arguments, &options, kOptions, TakeSource) != 0) {
    return 1;
  }
  if (!options.source) {
    fprintf(stderr,
            "usage: %s [--delay-us=N] [--no-types] [--unreadable] "
            "[FUSE options] SOURCE MOUNT\n",
            argv[0]);
    return 1;
  }
  options.source_fd = open(options.source, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (options.source_fd < 0) {
    perror(options.source);
    return 1;
  }
  int status = fuse_main(arguments.argc, arguments.argv, &kOperations, NULL);
  fuse_opt_free_args(&arguments);
  return status;
}
