// The managed UE4SS step: the loader archive fetched, unpacked into a private staging folder,
// checked and copied into the game's binaries folder (the operator's loader settings and mod
// lists kept), then the quento payload shipped with the system deployed, configured, enabled
// and checked.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include "base/fs.h"
#include "base/path.h"
#include "base/text.h"
#include "install/internal.h"
#include "ue4ss/paths.h"

namespace vesk::install::internal {

namespace {

bool Installed(const ue4ss::Markers& m) {
  return m.RuntimeRootExists && m.LoaderExists && m.RuntimeDLLExists;
}

Result<std::string> MakeStagingDir(const std::string& parent) {
  std::string templ = parent + "/vesk-ue4ss-stage-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) return Fail(ErrnoError("mkdirtemp", templ, errno));
  return templ;
}

// Walks `root` in lexical order, each folder before its contents, handing every entry below it
// to `visit` with its path relative to `root` ("a/b"). `visit` answers false to skip a folder's
// contents.
Status WalkTree(
    const std::string& root, const std::string& rel,
    const std::function<Result<bool>(const std::string& rel, const DirEntry& entry)>& visit) {
  const std::string dir = rel.empty() ? root : root + "/" + rel;
  VESK_ASSIGN_OR_RETURN(std::vector<DirEntry> entries, FileSystem::Default()->ListDir(dir));
  for (const DirEntry& e : entries) {
    const std::string child = rel.empty() ? e.name : rel + "/" + e.name;
    VESK_ASSIGN_OR_RETURN(bool descend, visit(child, e));
    if (descend && e.type == FileType::kDir) VESK_RETURN_IF_ERROR(WalkTree(root, child, visit));
  }
  return {};
}

class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace

Status CopyFile(const std::string& source, const std::string& destination) {
  VESK_RETURN_IF_ERROR(MkdirAll(DirPath(destination), 0755));
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return Fail(ErrnoError("open", source, errno));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return Fail(ErrnoError("stat", source, errno));
  mode_t perm = st.st_mode & 0777;
  if (perm == 0) perm = 0644;
  UniqueFd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perm));
  if (out.get() < 0) return Fail(ErrnoError("open", destination, errno));
  std::array<char, 64 * 1024> buf{};
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read", source, errno));
    }
    if (n == 0) break;
    const char* p = buf.data();
    size_t left = static_cast<size_t>(n);
    while (left > 0) {
      ssize_t w = ::write(out.get(), p, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        return Fail(ErrnoError("write", destination, errno));
      }
      p += w;
      left -= static_cast<size_t>(w);
    }
  }
  if (::close(out.release()) != 0) return Fail(ErrnoError("close", destination, errno));
  return {};
}

Status ValidateUE4SSStaging(const std::string& staging) {
  for (const std::string& required :
       {JoinPath({staging, "dwmapi.dll"}), JoinPath({staging, "ue4ss", "UE4SS.dll"})}) {
    if (!FileExists(required)) return Failf("managed UE4SS archive is missing {}", required);
  }
  if (!DirExists(JoinPath({staging, "ue4ss"}))) {
    return Failf("managed UE4SS archive is missing the ue4ss directory");
  }
  return {};
}

Status CopyManagedUE4SS(const std::string& staging, const std::string& target) {
  return WalkTree(staging, "", [&](const std::string& rel, const DirEntry& e) -> Result<bool> {
    const std::string dest = JoinPath({target, rel});
    if (e.type == FileType::kDir) {
      VESK_RETURN_IF_ERROR(MkdirAll(dest, 0755));
      return true;
    }
    // The operator's loader settings and mod lists survive an update.
    if (ue4ss::IsProtectedConfigRelativePath(rel) && FileExists(dest)) return false;
    VESK_RETURN_IF_ERROR(CopyFile(staging + "/" + rel, dest));
    return false;
  });
}

Status ValidateBundledQuentoSource(const std::string& payload) {
  for (const std::string& required :
       {JoinPath({payload, "enabled.txt"}), JoinPath({payload, "Scripts", "main.lua"}),
        JoinPath({payload, "Scripts", "json.lua"}), JoinPath({payload, "Scripts", "config.lua"})}) {
    if (!FileExists(required)) return Failf("bundled Quento payload is missing {}", required);
  }
  return {};
}

Status CopyBundledQuento(const std::string& payload, const std::string& mod_root) {
  return WalkTree(payload, "", [&](const std::string& rel, const DirEntry& e) -> Result<bool> {
    const std::string dest = JoinPath({mod_root, rel});
    if (e.type == FileType::kDir) {
      // The payload's own top-level Runtime folder stays behind: the deployed mod keeps its
      // outbox there.
      if (rel == "Runtime") return false;
      VESK_RETURN_IF_ERROR(MkdirAll(dest, 0755));
      return true;
    }
    VESK_RETURN_IF_ERROR(CopyFile(payload + "/" + rel, dest));
    return false;
  });
}

std::string ResolveBundledQuentoRootImpl(const std::vector<std::string>& candidates) {
  for (const std::string& candidate : candidates) {
    std::string dir(TrimSpace(candidate));
    if (dir.empty()) continue;
    for (;;) {
      const std::string payload = JoinPath({dir, "Mods", "Quento"});
      if (ValidateBundledQuentoSource(payload)) return payload;
      std::string parent = DirPath(dir);
      if (parent == dir) break;
      dir = std::move(parent);
    }
  }
  return "";
}

Result<bool> RunUE4SSInstall(JobRun& run, bool force) {
  const Config& cfg = run.cfg;
  if (!ue4ss::SupportedOn(kGamePlatform)) return Fail(kUE4SSUnsupported);
  if (TrimSpace(cfg.install_root).empty() || TrimSpace(cfg.executable_path).empty()) {
    return Fail(kInstallNotConfigured);
  }
  if (!FileExists(cfg.executable_path)) return Fail(kServerFilesMissing);
  const std::string id = run.job_id;
  JobState& state = run.state;

  ue4ss::Markers markers = ue4ss::FindMarkers(cfg.install_root, kGamePlatform);
  if (!force && Installed(markers)) {
    state.PublishManagedStep(id, "validating", "Managed UE4SS is already installed.",
                             "Managed UE4SS markers already exist; skipping auto-install.", 100);
    return false;
  }
  const std::string target = markers.TargetRoot;

  state.PublishManagedStep(id, "preparing", "Preparing managed UE4SS install/update.",
                           "Preparing managed UE4SS target.", 5);
  if (Status st = MkdirAll(target, 0755); !st) {
    return Fail(Wrap(st.error(), "create UE4SS target root"));
  }

  state.PublishManagedStep(id, "downloading", "Downloading managed UE4SS files.",
                           "Downloading the managed UE4SS archive.", 20);
  const ManagerOptions& options = state.options();
  const std::string url = options.ue4ss_archive_url;
  Result<std::string> archive =
      DownloadForJob(run, url, "vesk-ue4ss-", options.ue4ss_archive_sha256);
  if (!archive) return Fail(Wrap(archive.error(), "download UE4SS archive"));
  RemoveOnExit remove_archive(*archive);
  Result<std::string> staging =
      MakeStagingDir(options.temp_dir.empty() ? SystemTempDir() : options.temp_dir);
  if (!staging) return Fail(Wrap(staging.error(), "create UE4SS staging directory"));
  RemoveOnExit remove_staging(*staging);

  state.PublishManagedStep(id, "installing", "Extracting managed UE4SS files.",
                           "Extracting the managed UE4SS archive into staging.", 40);
  if (Status st = ExtractZip(*archive, *staging); !st) {
    return Fail(Wrap(st.error(), "extract UE4SS archive"));
  }

  state.PublishManagedStep(id, "validating", "Validating managed UE4SS archive.",
                           "Validating the managed UE4SS archive layout.", 55);
  VESK_RETURN_IF_ERROR(ValidateUE4SSStaging(*staging));

  state.PublishManagedStep(id, "installing", "Installing managed UE4SS files.",
                           "Copying managed UE4SS files into the server binaries folder.", 75);
  if (Status st = CopyManagedUE4SS(*staging, target); !st) {
    return Fail(Wrap(st.error(), "copy managed UE4SS files"));
  }

  if (cfg.bundled_quento_root.empty()) return Failf("bundled Quento payload is not configured");
  if (cfg.quento_server_instance_id.empty()) {
    return Failf("managed Quento server_instance_id is not configured");
  }

  state.PublishManagedStep(id, "installing", "Deploying managed Quento files.",
                           "Copying the bundled Quento payload into the UE4SS mods folder.", 82);
  if (Status st = ValidateBundledQuentoSource(cfg.bundled_quento_root); !st) {
    return Fail(Wrap(st.error(), "validate bundled Quento payload"));
  }
  if (Status st = CopyBundledQuento(cfg.bundled_quento_root,
                                    ue4ss::QuentoRoot(cfg.install_root, kGamePlatform));
      !st) {
    return Fail(Wrap(st.error(), "copy bundled Quento payload"));
  }

  state.PublishManagedStep(id, "installing", "Generating managed Quento config.",
                           "Generating the managed Quento config.lua file.", 88);
  if (Status st = WriteManagedQuentoConfig(ue4ss::QuentoConfigPath(cfg.install_root, kGamePlatform),
                                           cfg.quento_server_instance_id, cfg.quento_output_root);
      !st) {
    return Fail(Wrap(st.error(), "write managed Quento config"));
  }

  state.PublishManagedStep(id, "installing", "Enabling managed Quento.",
                           "Normalizing UE4SS mods.json and mods.txt to enable Quento.", 94);
  if (Status st = NormalizeQuentoModsJSON(ue4ss::ModsJSONPath(cfg.install_root, kGamePlatform));
      !st) {
    return Fail(Wrap(st.error(), "normalize Quento mods.json"));
  }
  if (Status st = NormalizeQuentoModsTxt(ue4ss::ModsTxtPath(cfg.install_root, kGamePlatform));
      !st) {
    return Fail(Wrap(st.error(), "normalize Quento mods.txt"));
  }

  state.PublishManagedStep(id, "validating", "Validating managed UE4SS installation.",
                           "Validating the managed UE4SS target after copy.", 90);
  if (!Installed(ue4ss::FindMarkers(cfg.install_root, kGamePlatform))) {
    return Failf("managed UE4SS files are incomplete after install/update at {}", target);
  }

  state.PublishManagedStep(
      id, "validating", "Validating managed Quento installation.",
      "Validating the managed Quento payload, generated config, mods.json, and mods.txt.", 98);
  if (Status st = ValidateManagedQuentoInstall(cfg.install_root, cfg.quento_server_instance_id,
                                               cfg.quento_output_root);
      !st) {
    return Fail(Wrap(st.error(), "validate managed Quento install"));
  }

  run.Update([&](JobSummary& job) {
    job.managed_ue4ss_applied = true;
    job.managed_ue4ss_tag = std::string(kUE4SSTag);
    job.managed_ue4ss_asset = std::string(kUE4SSAsset);
    job.managed_ue4ss_source = url;
  });
  return true;
}

}  // namespace vesk::install::internal

namespace vesk::install {

std::string ResolveBundledQuentoRoot(const std::vector<std::string>& candidates) {
  return internal::ResolveBundledQuentoRootImpl(candidates);
}

}  // namespace vesk::install
