#pragma once
// What every namespace carries: its number as /proc/<pid>/ns names it.
struct ns_common {
    unsigned int inum;
};
