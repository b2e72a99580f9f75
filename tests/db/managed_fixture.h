// A store with an owner and a temporary install root for the managed-server records: helpers
// that lay out the game server's files (the settings fixtures copied in place) and save an
// install choice.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "db/managed_server_setup.h"
#include "support/db_store_fixture.h"

namespace vesk::testing {

inline std::string SettingsFixture(const std::string& name) {
  return ReadAll(std::string(VESK_SETTINGS_FIXTURES) + "/" + name);
}

// Replaces "$ROOT" in a golden text with the install root.
inline std::string WithRoot(std::string text, const std::string& root) {
  for (size_t pos = text.find("$ROOT"); pos != std::string::npos;
       pos = text.find("$ROOT", pos + root.size())) {
    text.replace(pos, 5, root);
  }
  return text;
}

class ManagedStoreTest : public DbStoreTest {
 protected:
  static constexpr const char* kRootRel = "servers/Palworld";
  static constexpr const char* kSettingsRel = "Pal/Saved/Config/WindowsServer/PalWorldSettings.ini";

  std::string Root() const { return dir_.Sub(kRootRel); }
  std::string SettingsPath() const { return Root() + "/" + kSettingsRel; }
  std::string DefaultsPath() const { return Root() + "/DefaultPalWorldSettings.ini"; }

  void AddOwner() {
    InsertUser("u-owner", "ann", "owner");
    owner_ = Context("u-owner");
  }

  void PutExecutable() { dir_.Write(std::string(kRootRel) + "/PalServer.exe", "MZ"); }
  void PutSettings(const std::string& text) {
    dir_.Write(std::string(kRootRel) + "/" + kSettingsRel, text);
  }
  void PutSettingsFixture() { PutSettings(SettingsFixture("PalWorldSettings.ini")); }
  void PutDefaults() {
    dir_.Write(std::string(kRootRel) + "/DefaultPalWorldSettings.ini",
               SettingsFixture("DefaultPalWorldSettings.ini"));
  }
  void MakeDir(const std::string& rel) { std::filesystem::create_directories(Root() + "/" + rel); }
  void MakeLogs() { MakeDir("Pal/Saved/Logs"); }
  void MakeSaves() { MakeDir("Pal/Saved/SaveGames"); }
  // Executable, settings file (REST and RCON usable), logs and saves.
  void MakeCompleteFolder() {
    PutExecutable();
    PutSettingsFixture();
    MakeLogs();
    MakeSaves();
  }

  db::ManagedServerSetupInput Choice(const std::string& mode, const std::string& root) {
    db::ManagedServerSetupInput in;
    in.install_mode = mode;
    in.managed_paths.install_root = root;
    return in;
  }
  db::ServerSnapshotResponse Save(const db::ManagedServerSetupInput& input) {
    auto snap = db::SaveManagedServer(*store_, owner_, input);
    EXPECT_TRUE(snap.has_value()) << snap.error().message();
    return snap.value_or(db::ServerSnapshotResponse{});
  }
  void SaveInstallNew() { Save(Choice("install_new", Root())); }
  void SaveAttach() { Save(Choice("attach_existing", Root())); }

  int64_t CountRows(const std::string& table) { return QueryInt("SELECT COUNT(*) FROM " + table); }
  int64_t CountAudit(const std::string& action) {
    return QueryInt("SELECT COUNT(*) FROM audit_events WHERE action = ?", {action});
  }

  db::SessionContext owner_;
};

}  // namespace vesk::testing
