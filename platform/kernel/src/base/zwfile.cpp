// Kernel file calls over the host's kernel data folder.
//
// "\SystemRoot\system32\drivers\X" is <folder>/drivers/X and "\??\c:\X" (or "\DosDevices\c:\X") is
// <folder>/c/X. Names are looked up case-insensitively, as on the real file system. Nothing outside
// the two folders can be named: "." and ".." components, slashes and the characters the real file
// system refuses are invalid names.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <string>
#include <mutex>
#include <new>

#include "internal.h"

namespace {

// An empty path means no folder is set, and MapKernelPath then fails with
// STATUS_OBJECT_PATH_NOT_FOUND.
struct Folder {
  std::mutex mu;
  std::string path;
};

Folder& DataFolder() {
  static Folder* f = new Folder();
  return *f;
}

// Built by placement new inside the object body that CreateObject returns; DeleteFile is that
// object's cleanup, which closes fd and runs the destructor.
struct FileObject {
  int fd = -1;
  ACCESS_MASK access = 0;
  std::mutex mu;  // position, path, and append writes through this handle
  int64_t position = 0;
  std::string path;  // on the host, for a rename
};

void DeleteFile(PVOID body) {
  auto* f = static_cast<FileObject*>(body);
  if (f->fd >= 0) close(f->fd);
  f->~FileObject();
}

// Folds ASCII case through tolower on unsigned char, so "\systemroot\SYSTEM32\Drivers\" matches
// the first root prefix.
bool StartsWithNoCase(const std::string& s, const char* prefix) {
  size_t n = std::strlen(prefix);
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  }
  return true;
}

bool EqualNoCase(const std::string& a, const char* b) {
  return a.size() == std::strlen(b) && StartsWithNoCase(a, b);
}

// Empty parts are rejected, so a doubled or trailing backslash makes the name invalid. Bytes below
// 0x20 are tested before strchr, because strchr would also match the terminating NUL.
bool ValidComponent(const std::string& c) {
  if (c.empty() || c == "." || c == "..") return false;
  for (unsigned char ch : c) {
    if (ch < 0x20 || std::strchr("/<>:\"|?*", ch)) return false;
  }
  return true;
}

// The entry of `dir` whose name equals `name` ignoring ASCII case (the exact name first).
bool FindEntry(const std::string& dir, const std::string& name, std::string* found) {
  // lstat does not follow a symbolic link, so an exact name that is itself a link still counts as
  // found. Otherwise the first case-insensitive match that readdir returns is used.
  struct stat st;
  if (lstat((dir + "/" + name).c_str(), &st) == 0) {
    *found = name;
    return true;
  }
  DIR* d = opendir(dir.c_str());
  if (!d) return false;
  bool ok = false;
  while (dirent* e = readdir(d)) {
    std::string entry = e->d_name;
    if (entry.size() == name.size() && EqualNoCase(entry, name.c_str())) {
      *found = entry;
      ok = true;
      break;
    }
  }
  closedir(d);
  return ok;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Any errno not listed here becomes STATUS_IO_DEVICE_ERROR.
NTSTATUS StatusOfErrno(int err) {
  switch (err) {
    case ENOENT: return STATUS_OBJECT_NAME_NOT_FOUND;
    case ENOTDIR: return STATUS_OBJECT_PATH_NOT_FOUND;
    case EEXIST: return STATUS_OBJECT_NAME_COLLISION;
    case EISDIR: return STATUS_FILE_IS_A_DIRECTORY;
    case EACCES:
    case EPERM:
    case EROFS: return STATUS_ACCESS_DENIED;
    case ENOSPC: return STATUS_DISK_FULL;
    case ENAMETOOLONG: return STATUS_OBJECT_NAME_INVALID;
    case ENOMEM: return STATUS_INSUFFICIENT_RESOURCES;
    default: return STATUS_IO_DEVICE_ERROR;
  }
}

// Keeps the standard and specific rights in the low 28 bits and expands each generic bit into its
// file rights; for example GENERIC_READ alone gives FILE_GENERIC_READ.
ACCESS_MASK MapFileAccess(ACCESS_MASK a) {
  ACCESS_MASK out = a & 0x0FFFFFFF;
  if (a & GENERIC_READ) out |= FILE_GENERIC_READ;
  if (a & GENERIC_WRITE) out |= FILE_GENERIC_WRITE;
  if (a & GENERIC_EXECUTE) out |= STANDARD_RIGHTS_READ | SYNCHRONIZE | FILE_EXECUTE | FILE_READ_ATTRIBUTES;
  if (a & GENERIC_ALL) out |= FILE_ALL_ACCESS;
  return out;
}

// The referenced file object behind a kernel handle, with the handle's access.
NTSTATUS ReferenceFile(HANDLE handle, FileObject** file, ACCESS_MASK* access) {
  PVOID body;
  NTSTATUS s = ObReferenceObjectByHandle(handle, 0, *IoFileObjectType, KernelMode, &body, nullptr);
  if (!NT_SUCCESS(s)) return s;
  ryx::kernel::detail::HandleAccess(handle, access);
  *file = static_cast<FileObject*>(body);
  return STATUS_SUCCESS;
}

void SetIosb(PIO_STATUS_BLOCK iosb, NTSTATUS status, ULONG_PTR information) {
  if (!iosb) return;
  iosb->Status = status;
  iosb->Information = information;
}

}  // namespace

namespace ryx::kernel {

// An empty path clears the setting. Otherwise the folder and both subfolders are created, and ones
// that already exist are accepted. The IsDirectory checks reject a file of the same name, for
// which mkdir also reports EEXIST. On failure the old path stays set.
bool SetKernelDataFolder(const std::string& path) {
  Folder& f = DataFolder();
  std::lock_guard<std::mutex> lk(f.mu);
  if (path.empty()) {
    f.path.clear();
    return true;
  }
  if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return false;
  for (const char* sub : {"/drivers", "/c"}) {
    if (mkdir((path + sub).c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  if (!IsDirectory(path + "/drivers") || !IsDirectory(path + "/c")) return false;
  f.path = path;
  return true;
}

std::string KernelDataFolder() {
  Folder& f = DataFolder();
  std::lock_guard<std::mutex> lk(f.mu);
  return f.path;
}

NTSTATUS MapKernelPath(PCUNICODE_STRING name, std::string* host_path) {
  if (!name || !name->Buffer || name->Length == 0 || (name->Length & 1)) return STATUS_OBJECT_NAME_INVALID;
  const size_t chars = name->Length / sizeof(WCHAR);
  for (size_t i = 0; i < chars; ++i) {
    if (name->Buffer[i] == 0) return STATUS_OBJECT_NAME_INVALID;
  }
  std::string path = detail::Utf16ToUtf8(name->Buffer, chars);
  if (path[0] != '\\') return STATUS_OBJECT_NAME_INVALID;

  static const struct {
    const char* prefix;
    const char* folder;
  } kRoots[] = {
      {"\\SystemRoot\\system32\\drivers\\", "drivers"},
      {"\\??\\c:\\", "c"},
      {"\\DosDevices\\c:\\", "c"},
  };
  const char* folder = nullptr;
  std::string rest;
  // Prefixes are compared ignoring case, and the first root that matches decides the subfolder.
  for (const auto& r : kRoots) {
    if (StartsWithNoCase(path, r.prefix)) {
      folder = r.folder;
      rest = path.substr(std::strlen(r.prefix));
      break;
    }
  }
  if (!folder) return STATUS_OBJECT_PATH_NOT_FOUND;

  std::vector<std::string> parts;
  // A name that is only a root prefix leaves rest empty; its single empty part is rejected as
  // invalid.
  size_t at = 0;
  for (;;) {
    size_t sep = rest.find('\\', at);
    std::string part = rest.substr(at, sep == std::string::npos ? std::string::npos : sep - at);
    if (!ValidComponent(part)) return STATUS_OBJECT_NAME_INVALID;
    parts.push_back(part);
    if (sep == std::string::npos) break;
    at = sep + 1;
  }

  // The folder is read once under its lock, so a later change does not affect this lookup.
  std::string dir = KernelDataFolder();
  if (dir.empty()) return STATUS_OBJECT_PATH_NOT_FOUND;
  dir += "/";
  dir += folder;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string found;
    // Each directory on the way must already exist with some casing; nothing is created here.
    if (!FindEntry(dir, parts[i], &found) || !IsDirectory(dir + "/" + found)) return STATUS_OBJECT_PATH_NOT_FOUND;
    dir += "/" + found;
  }
  std::string found;
  // The last part takes the spelling of an existing entry, so "A.TXT" opens "a.txt". A missing
  // last part is kept as given, so it can be created.
  if (!FindEntry(dir, parts.back(), &found)) found = parts.back();
  if (host_path) *host_path = dir + "/" + found;
  return STATUS_SUCCESS;
}

}  // namespace ryx::kernel

NTSTATUS ZwCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                      PIO_STATUS_BLOCK IoStatusBlock, PLARGE_INTEGER, ULONG, ULONG, ULONG CreateDisposition,
                      ULONG CreateOptions, PVOID, ULONG) {
  if (!FileHandle || !ObjectAttributes || !IoStatusBlock) return STATUS_INVALID_PARAMETER;
  *FileHandle = nullptr;
  auto fail = [&](NTSTATUS s) {
    SetIosb(IoStatusBlock, s, 0);
    return s;
  };
  // Only dispositions up to FILE_OVERWRITE_IF are accepted. Directory opens and names relative to
  // RootDirectory are refused. Every failure from here on is also written to the status block.
  if (CreateDisposition > FILE_OVERWRITE_IF) return fail(STATUS_INVALID_PARAMETER);
  if (CreateOptions & FILE_DIRECTORY_FILE) return fail(STATUS_NOT_SUPPORTED);
  if (ObjectAttributes->RootDirectory) return fail(STATUS_OBJECT_PATH_NOT_FOUND);
  std::string path;
  NTSTATUS status = ryx::kernel::MapKernelPath(ObjectAttributes->ObjectName, &path);
  if (!NT_SUCCESS(status)) return fail(status);

  const ACCESS_MASK access = MapFileAccess(DesiredAccess);
  const bool wants_write = access & (FILE_WRITE_DATA | FILE_APPEND_DATA);
  const bool truncates = CreateDisposition == FILE_SUPERSEDE || CreateDisposition == FILE_OVERWRITE ||
                         CreateDisposition == FILE_OVERWRITE_IF;
  struct stat st;
  const bool exists = stat(path.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) return fail(STATUS_FILE_IS_A_DIRECTORY);
  if (exists && !S_ISREG(st.st_mode)) return fail(STATUS_ACCESS_DENIED);  // no devices or pipes
  // FILE_OPEN and FILE_OVERWRITE need an existing file, and FILE_CREATE needs it to be absent.
  // SUPERSEDE, OPEN_IF and OVERWRITE_IF accept either.
  if (!exists && (CreateDisposition == FILE_OPEN || CreateDisposition == FILE_OVERWRITE)) {
    return fail(STATUS_OBJECT_NAME_NOT_FOUND);
  }
  if (exists && CreateDisposition == FILE_CREATE) return fail(STATUS_OBJECT_NAME_COLLISION);

  // O_NONBLOCK keeps a special file that appeared meanwhile from hanging the open.
  const int flags = O_CLOEXEC | O_NONBLOCK | ((wants_write || truncates) ? O_RDWR : O_RDONLY);
  int fd;
  ULONG_PTR info;
  if (exists) {
    fd = open(path.c_str(), flags | (truncates ? O_TRUNC : 0));
    // FILE_SUPERSEDE reports FILE_SUPERSEDED, the other truncating dispositions report
    // FILE_OVERWRITTEN, and FILE_OPEN or FILE_OPEN_IF reports FILE_OPENED.
    info = CreateDisposition == FILE_SUPERSEDE ? FILE_SUPERSEDED : truncates ? FILE_OVERWRITTEN : FILE_OPENED;
  } else {
    fd = open(path.c_str(), flags | O_CREAT | O_EXCL, 0644);
    info = FILE_CREATED;
    // The file appeared between stat and open: every disposition except FILE_CREATE opens it
    // instead, and FILE_CREATE ends with STATUS_OBJECT_NAME_COLLISION from EEXIST.
    if (fd < 0 && errno == EEXIST && CreateDisposition != FILE_CREATE) {
      fd = open(path.c_str(), flags | (truncates ? O_TRUNC : 0));
      info = truncates ? FILE_OVERWRITTEN : FILE_OPENED;
    }
    // ENOENT on an O_CREAT open means a directory on the path has gone.
    if (fd < 0 && errno == ENOENT) return fail(STATUS_OBJECT_PATH_NOT_FOUND);
  }
  if (fd < 0) return fail(StatusOfErrno(errno));
  // The opened descriptor is checked again, which catches a name swapped to a directory or a
  // special file after the earlier stat.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return fail(S_ISDIR(st.st_mode) ? STATUS_FILE_IS_A_DIRECTORY : STATUS_ACCESS_DENIED);
  }
  // Blocking is restored once the open is done, so later reads and writes wait as usual.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);

  PVOID body;
  status = ryx::kernel::CreateObject(ryx::kernel::detail::FileType(), sizeof(FileObject), DeleteFile, &body);
  if (!NT_SUCCESS(status)) {
    // No object owns the descriptor yet, so it is closed here.
    close(fd);
    return fail(status);
  }
  auto* file = new (body) FileObject;
  file->fd = fd;
  file->access = access;
  file->path = path;
  HANDLE handle;
  status = ryx::kernel::InsertHandle(body, access, &handle);
  ObDereferenceObject(body);  // the handle holds the object (or, on failure, this closes it)
  if (!NT_SUCCESS(status)) return fail(status);
  *FileHandle = handle;
  SetIosb(IoStatusBlock, STATUS_SUCCESS, info);
  return STATUS_SUCCESS;
}

NTSTATUS ZwOpenFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                    PIO_STATUS_BLOCK IoStatusBlock, ULONG ShareAccess, ULONG OpenOptions) {
  // ShareAccess lands in a ZwCreateFile parameter that is not used, so sharing is not enforced.
  return ZwCreateFile(FileHandle, DesiredAccess, ObjectAttributes, IoStatusBlock, nullptr, 0, ShareAccess, FILE_OPEN,
                      OpenOptions, nullptr, 0);
}

namespace {

// Holds a file object referenced from its handle for the length of one call.
struct FileRef {
  FileObject* file = nullptr;
  ACCESS_MASK access = 0;
  NTSTATUS status;
  // status must be checked before file is used; on failure file stays null and the destructor does
  // nothing.
  explicit FileRef(HANDLE h) { status = ReferenceFile(h, &file, &access); }
  ~FileRef() {
    if (file) ObDereferenceObject(file);
  }
};

bool UsesFilePointer(PLARGE_INTEGER offset) {
  // A null offset, or HighPart -1 with FILE_USE_FILE_POINTER_POSITION, means the handle's own
  // position.
  return !offset || (offset->u.HighPart == -1 && offset->u.LowPart == FILE_USE_FILE_POINTER_POSITION);
}

}  // namespace

NTSTATUS ZwReadFile(HANDLE FileHandle, HANDLE, PIO_APC_ROUTINE, PVOID, PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer,
                    ULONG Length, PLARGE_INTEGER ByteOffset, PULONG) {
  if (!IoStatusBlock) return STATUS_INVALID_PARAMETER;
  FileRef ref(FileHandle);
  if (!NT_SUCCESS(ref.status)) return ref.status;
  if (!(ref.access & FILE_READ_DATA)) return STATUS_ACCESS_DENIED;
  if (!Buffer && Length > 0) return STATUS_INVALID_PARAMETER;
  FileObject* f = ref.file;
  // The handle's mutex is held for the whole transfer, so concurrent calls through one handle each
  // see and advance a consistent position.
  std::lock_guard<std::mutex> lk(f->mu);
  int64_t at;
  if (UsesFilePointer(ByteOffset)) {
    at = f->position;
  } else if (ByteOffset->QuadPart < 0) {
    return STATUS_INVALID_PARAMETER;
  } else {
    at = ByteOffset->QuadPart;
  }
  size_t done = 0;
  // Reads in a loop until Length bytes arrive or end of file. For example, a 10-byte file read at
  // position 8 with Length 5 gives 2 bytes, success and position 10. The next read gives
  // STATUS_END_OF_FILE, while a zero-length read always succeeds.
  while (done < Length) {
    ssize_t n = pread(f->fd, static_cast<char*>(Buffer) + done, Length - done, at + static_cast<int64_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      NTSTATUS s = StatusOfErrno(errno);
      SetIosb(IoStatusBlock, s, 0);
      return s;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  // Even an explicit offset moves the position, to the end of what was read. pread leaves the
  // descriptor's own offset untouched, so only this field tracks it.
  f->position = at + static_cast<int64_t>(done);
  NTSTATUS s = (Length > 0 && done == 0) ? STATUS_END_OF_FILE : STATUS_SUCCESS;
  SetIosb(IoStatusBlock, s, done);
  return s;
}

NTSTATUS ZwWriteFile(HANDLE FileHandle, HANDLE, PIO_APC_ROUTINE, PVOID, PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer,
                     ULONG Length, PLARGE_INTEGER ByteOffset, PULONG) {
  if (!IoStatusBlock) return STATUS_INVALID_PARAMETER;
  FileRef ref(FileHandle);
  if (!NT_SUCCESS(ref.status)) return ref.status;
  if (!(ref.access & (FILE_WRITE_DATA | FILE_APPEND_DATA))) return STATUS_ACCESS_DENIED;
  if (!Buffer && Length > 0) return STATUS_INVALID_PARAMETER;
  FileObject* f = ref.file;
  std::lock_guard<std::mutex> lk(f->mu);
  // A handle that may only append writes at the end whatever offset it names.
  const bool to_end = !(ref.access & FILE_WRITE_DATA) ||
                      (ByteOffset && ByteOffset->u.HighPart == -1 && ByteOffset->u.LowPart == FILE_WRITE_TO_END_OF_FILE);
  int64_t at;
  if (to_end) {
    struct stat st;
    if (fstat(f->fd, &st) != 0) {
      NTSTATUS s = StatusOfErrno(errno);
      SetIosb(IoStatusBlock, s, 0);
      return s;
    }
    // Writes to the end start at the size the file has now, read under this handle's mutex.
    at = st.st_size;
  } else if (UsesFilePointer(ByteOffset)) {
    at = f->position;
  } else if (ByteOffset->QuadPart < 0) {
    return STATUS_INVALID_PARAMETER;
  } else {
    at = ByteOffset->QuadPart;
  }
  size_t done = 0;
  while (done < Length) {
    ssize_t n =
        pwrite(f->fd, static_cast<const char*>(Buffer) + done, Length - done, at + static_cast<int64_t>(done));
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte pwrite is reported as STATUS_DISK_FULL. The bytes already written are returned
    // in Information, and the position moves past them.
    if (n <= 0) {
      NTSTATUS s = n < 0 ? StatusOfErrno(errno) : STATUS_DISK_FULL;
      f->position = at + static_cast<int64_t>(done);
      SetIosb(IoStatusBlock, s, done);
      return s;
    }
    done += static_cast<size_t>(n);
  }
  f->position = at + static_cast<int64_t>(done);
  SetIosb(IoStatusBlock, STATUS_SUCCESS, done);
  return STATUS_SUCCESS;
}

NTSTATUS ZwQueryInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock, PVOID FileInformation, ULONG Length,
                                FILE_INFORMATION_CLASS FileInformationClass) {
  if (!IoStatusBlock || !FileInformation) return STATUS_INVALID_PARAMETER;
  FileRef ref(FileHandle);
  if (!NT_SUCCESS(ref.status)) return ref.status;
  FileObject* f = ref.file;
  switch (FileInformationClass) {
    case FileStandardInformation: {
      if (Length < sizeof(FILE_STANDARD_INFORMATION)) return STATUS_INFO_LENGTH_MISMATCH;
      struct stat st;
      if (fstat(f->fd, &st) != 0) return StatusOfErrno(errno);
      FILE_STANDARD_INFORMATION info{};
      // Size rounded up to whole 4096-byte units: 5000 gives 8192 and 0 stays 0.
      info.AllocationSize.QuadPart = (static_cast<LONGLONG>(st.st_size) + 4095) & ~LONGLONG{4095};
      info.EndOfFile.QuadPart = st.st_size;
      info.NumberOfLinks = static_cast<ULONG>(st.st_nlink);
      std::memcpy(FileInformation, &info, sizeof info);
      SetIosb(IoStatusBlock, STATUS_SUCCESS, sizeof info);
      return STATUS_SUCCESS;
    }
    case FilePositionInformation: {
      if (Length < sizeof(FILE_POSITION_INFORMATION)) return STATUS_INFO_LENGTH_MISMATCH;
      FILE_POSITION_INFORMATION info{};
      {
        std::lock_guard<std::mutex> lk(f->mu);
        info.CurrentByteOffset.QuadPart = f->position;
      }
      std::memcpy(FileInformation, &info, sizeof info);
      SetIosb(IoStatusBlock, STATUS_SUCCESS, sizeof info);
      return STATUS_SUCCESS;
    }
    default:
      return STATUS_INVALID_INFO_CLASS;
  }
}

NTSTATUS ZwSetInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock, PVOID FileInformation, ULONG Length,
                              FILE_INFORMATION_CLASS FileInformationClass) {
  if (!IoStatusBlock || !FileInformation) return STATUS_INVALID_PARAMETER;
  FileRef ref(FileHandle);
  if (!NT_SUCCESS(ref.status)) return ref.status;
  FileObject* f = ref.file;
  switch (FileInformationClass) {
    case FilePositionInformation: {
      if (Length < sizeof(FILE_POSITION_INFORMATION)) return STATUS_INFO_LENGTH_MISMATCH;
      FILE_POSITION_INFORMATION info;
      std::memcpy(&info, FileInformation, sizeof info);
      // A negative position is refused; a position past the end of the file is accepted.
      if (info.CurrentByteOffset.QuadPart < 0) return STATUS_INVALID_PARAMETER;
      std::lock_guard<std::mutex> lk(f->mu);
      f->position = info.CurrentByteOffset.QuadPart;
      SetIosb(IoStatusBlock, STATUS_SUCCESS, 0);
      return STATUS_SUCCESS;
    }
    case FileRenameInformation: {
      // The fixed part must fit. FileNameLength is in bytes, must fit in the bytes after FileName,
      // and must fit the USHORT length of a UNICODE_STRING, which is 0xFFFE at most.
      if (Length < offsetof(FILE_RENAME_INFORMATION, FileName)) return STATUS_INFO_LENGTH_MISMATCH;
      if (!(ref.access & DELETE)) return STATUS_ACCESS_DENIED;
      const auto* info = static_cast<const FILE_RENAME_INFORMATION*>(FileInformation);
      if (info->RootDirectory) return STATUS_INVALID_PARAMETER;
      if (info->FileNameLength > Length - offsetof(FILE_RENAME_INFORMATION, FileName) ||
          info->FileNameLength > 0xFFFE)
        return STATUS_INFO_LENGTH_MISMATCH;
      UNICODE_STRING name;
      name.Buffer = const_cast<PWCHAR>(info->FileName);
      name.Length = name.MaximumLength = static_cast<USHORT>(info->FileNameLength);
      std::string target;
      NTSTATUS status = ryx::kernel::MapKernelPath(&name, &target);
      if (!NT_SUCCESS(status)) return status;
      std::lock_guard<std::mutex> lk(f->mu);
      struct stat st;
      // A directory target is always refused. An existing file is replaced only with
      // ReplaceIfExists or when it is this file's own path.
      if (stat(target.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return STATUS_ACCESS_DENIED;
        if (!info->ReplaceIfExists && target != f->path) return STATUS_OBJECT_NAME_COLLISION;
      }
      // The rename and the path update happen under the handle's mutex; the open descriptor stays
      // valid after the rename.
      if (::rename(f->path.c_str(), target.c_str()) != 0) return StatusOfErrno(errno);
      f->path = target;
      SetIosb(IoStatusBlock, STATUS_SUCCESS, 0);
      return STATUS_SUCCESS;
    }
    case FileEndOfFileInformation: {
      if (Length < sizeof(FILE_END_OF_FILE_INFORMATION)) return STATUS_INFO_LENGTH_MISMATCH;
      if (!(ref.access & FILE_WRITE_DATA)) return STATUS_ACCESS_DENIED;
      FILE_END_OF_FILE_INFORMATION info;
      std::memcpy(&info, FileInformation, sizeof info);
      if (info.EndOfFile.QuadPart < 0) return STATUS_INVALID_PARAMETER;
      std::lock_guard<std::mutex> lk(f->mu);
      // Shrinks or extends the file to the given size and leaves the handle's position where it
      // was.
      if (ftruncate(f->fd, info.EndOfFile.QuadPart) != 0) return StatusOfErrno(errno);
      SetIosb(IoStatusBlock, STATUS_SUCCESS, 0);
      return STATUS_SUCCESS;
    }
    default:
      return STATUS_INVALID_INFO_CLASS;
  }
}
