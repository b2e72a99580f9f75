// The settings of the backups: the file system and clock they run on, the rhythm of the
// scheduled-backup loop and where a run builds its archive. The defaults are the shipped values;
// tests give a failing file system, a fake clock or a shorter tick.
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace vesk {
class Clock;
class FileSystem;
}  // namespace vesk

namespace vesk::control {

struct BackupOptions {
  // Every file read, written, copied and removed by a backup; null: the default file system.
  std::shared_ptr<FileSystem> fs;
  // The clock of the archive names, the timetable and the loop; null: the runtime's clock.
  std::shared_ptr<Clock> clock;
  // How often the loop checks whether a scheduled backup is due (a wake checks at once).
  std::chrono::milliseconds tick{30000};
  // The folder in which each run makes its temporary "vesk-backup-*" folder (0700, the
  // manager's own: the archive is written there by its path, then copied into each destination
  // as held); empty: $TMPDIR, else /tmp.
  std::string temp_parent;
  // Whether the scheduled-backup loop runs; tests of single checks leave it off.
  bool run_loop = true;
};

}  // namespace vesk::control
