// The two writes that let a moved file keep its row: the new path and names of a row whose
// stored state is unchanged, and the (device, inode) a row is found by.
#pragma once

namespace tessaro_lib::scanner {

// ?1 id, ?2 path, ?3 filename, ?4 filename pinyin, ?5 path pinyin, ?6 extension, ?7 scoped key,
// ?8 the state version read, ?9 the path read.
inline constexpr const char* kMoveRowSql =
    "UPDATE files SET path = ?2, filename = ?3, filename_pinyin = ?4, path_pinyin = ?5, extension = ?6,\n"
    "                 scoped_path_key = ?7\n"
    " WHERE id = ?1 AND status = 'active' AND state_version = ?8 AND path = ?9";

// ?1 id, ?2 device, ?3 inode.
inline constexpr const char* kWriteIdentitySql =
    "UPDATE files SET volume_serial_number = ?2, file_index = ?3\n"
    " WHERE id = ?1 AND (volume_serial_number IS NOT ?2 OR file_index IS NOT ?3)";

}  // namespace tessaro_lib::scanner
