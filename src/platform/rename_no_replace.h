// Renaming a file without ever replacing one: a recording must not take the name of another.
#pragma once

namespace callforge {

// The ways to do it, best first. The kernel's renameat2(RENAME_NOREPLACE) is atomic; a file
// system without it gets link() and unlink(), atomic too; one without hard links (FAT) gets a
// look before rename(), which holds because one program works in a folder at a time.
enum class NoReplaceWay { Kernel, Link, Look };

// Renames from to to unless a file (or anything else) is there already. 0 when done, else the
// errno: EEXIST when to is taken, in which case nothing changed.
int RenameNoReplace(const char* from, const char* to);
// One way alone, without falling back (tests of each way).
int RenameNoReplaceBy(NoReplaceWay way, const char* from, const char* to);

}  // namespace callforge
