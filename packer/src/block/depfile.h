// Makefile-style dependency files, as Ninja and Make read them: the one
// writer of their syntax, and of their putting into place.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "block/pack_plan.h"
#include "host/output_file.h"

namespace tarnwick::pack {

// The depfile of a pack: `target` (the file the pack writes) depends on
// every folder and file of `scan` and every file of `more` (such as the
// pattern files of --exclude-from), each named by its absolute path. Throws
// Failure naming a path that a depfile cannot hold.
std::string depfile_text(const std::filesystem::path& target, const FolderScan& scan,
                         const std::vector<std::filesystem::path>& more = {});

// Writes `text` to `depfile` and puts it into place together with `output`
// (see commit_outputs): `output` is renamed first when `output_first`, else
// the depfile; either both are in place or both are as they were. A depfile
// that was not begun (no stream) leaves `output` committed alone. Throws
// Failure naming what failed.
void commit_with_depfile(OutputFile& output, OutputFile& depfile, const std::string& text, bool output_first);

// The depfile of an output that was left untouched: put into place only
// when it does not hold `text` already, so that a right one keeps its time
// stamp, as the output does. Nothing for a depfile that was not begun.
// Throws Failure naming the depfile.
void commit_depfile_if_changed(OutputFile& depfile, const std::string& text);

}  // namespace tarnwick::pack
