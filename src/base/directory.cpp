/*
 * Passes a walk from a held folder on to FileSystem::WalkWithin, keeping base/fs.h out of the
 * header.
 */
#include "base/directory.h"

#include "base/fs.h"

namespace vesk {

Status WalkWithin(Directory& root, Intake& intake, const DirectoryWalkFunc& visit,
                  const TooDeepFunc& too_deep) {
  return FileSystem::WalkWithin(root, intake, visit, too_deep);
}

}  // namespace vesk
