// The settings of the backups: the file system and clock they run on, the rhythm of the
// scheduled-backup loop and where a run builds its archive. The defaults are the shipped values;
// tests give a failing file system, a fake clock or a shorter tick.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace vesk {
class Clock;
class FileSystem;
}  // namespace vesk

namespace vesk::control {

// What one archive may take in from the game's side. A backup past a budget fails rather than
// be cut: an archive missing part of a world's saves would be taken for a whole backup.
struct BackupBudget {
  // Entries the walks meet, of every kind (files, folders, links, ...), the sources together.
  // Each one packed costs the archive's directory some memory until it is finished.
  uint64_t max_entries = 50'000;
  // Bytes of the files packed, the sources together: their sizes when the walk met them, and
  // what is read of them when they are packed.
  uint64_t max_bytes = uint64_t{64} << 30;
  // A file whose holes (ranges with no data on disk, SEEK_HOLE) hold more than this, and more
  // than its data, is left out and named: packing it would read and compress every zero of the
  // holes (a 1 TiB file made by one truncate would take hours at every backup), and no save the
  // game writes is such a file.
  uint64_t max_hole_bytes = uint64_t{64} << 20;
};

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
  // What one archive may take in: entries, bytes, and the holes of a file that is packed.
  BackupBudget budget;
};

}  // namespace vesk::control
