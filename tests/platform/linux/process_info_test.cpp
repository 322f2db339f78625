// A process frozen by the cgroup freezer counts as stopped, wherever the machine mounts the
// hierarchies: pure v2, hybrid (v2 beside v1 at /sys/fs/cgroup/unified, as Debian 12 machines booted
// that way have) and v1's freezer. The mount table and the control-group files are fixtures here.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/linux/process_info.h"
#include "support/test_paths.h"

namespace glossweave::linux_desktop {
namespace {

void write(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

TEST(CgroupFreezerTest, AFrozenGroupIsFoundWhereverItsHierarchyIsMounted) {
  testing::TemporaryDirectory root;
  const std::string base = root.path().string();
  struct Case {
    const char* name;
    std::string mounts;  // with @ for the fixture's root
    std::string groups;  // /proc/<pid>/cgroup
    std::string file;    // the state file, below the root
    std::string state;
    bool frozen;
  };
  const std::string v1 =
      "cgroup @/freezer cgroup rw,nosuid,nodev,noexec,relatime,freezer 0 0\n"
      "cgroup @/memory cgroup rw,nosuid,nodev,noexec,relatime,memory 0 0\n";
  const std::vector<Case> cases = {
      {"pure v2, frozen", "cgroup2 @ cgroup2 rw,nosuid,nodev,noexec,relatime 0 0\n", "0::/app/editor\n",
       "app/editor/cgroup.events", "populated 1\nfrozen 1\n", true},
      {"pure v2, thawed", "cgroup2 @ cgroup2 rw 0 0\n", "0::/app/editor\n", "app/editor/cgroup.events",
       "populated 1\nfrozen 0\n", false},
      {"hybrid, frozen in v2", "tmpfs @ tmpfs rw 0 0\n" + v1 + "cgroup2 @/unified cgroup2 rw 0 0\n",
       "7:freezer:/\n4:memory:/user.slice\n0::/app/editor\n", "unified/app/editor/cgroup.events",
       "populated 1\nfrozen 1\n", true},
      {"hybrid, frozen by v1's freezer", "tmpfs @ tmpfs rw 0 0\n" + v1 + "cgroup2 @/unified cgroup2 rw 0 0\n",
       "7:freezer:/held\n0::/app/editor\n", "freezer/held/freezer.state", "FROZEN\n", true},
      {"v1 freezer shared with another controller", "cgroup @/cpu,freezer cgroup rw,cpu,freezer 0 0\n",
       "3:cpu,freezer:/held\n", "cpu,freezer/held/freezer.state", "FREEZING\n", true},
      {"v1, thawed", v1, "7:freezer:/held\n", "freezer/held/freezer.state", "THAWED\n", false},
      {"a path that climbs out is not followed", "cgroup2 @ cgroup2 rw 0 0\n", "0::/../outside\n",
       "outside/cgroup.events", "frozen 1\n", false},
      {"no hierarchy mounted", "proc /proc proc rw 0 0\n", "0::/app/editor\n", "app/editor/cgroup.events",
       "frozen 1\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root.path() / "tree");
    const std::string tree = base + "/tree";
    write(root.path() / "tree" / c.file, c.state);
    std::string mounts = c.mounts;
    for (std::size_t at = mounts.find('@'); at != std::string::npos; at = mounts.find('@'))
      mounts.replace(at, 1, tree);
    std::istringstream table(mounts);
    std::istringstream groups(c.groups);
    EXPECT_EQ(cgroupFrozen(groups, cgroupMountsFrom(table)), c.frozen);
  }
}

}  // namespace
}  // namespace glossweave::linux_desktop
