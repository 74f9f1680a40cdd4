/*
 * Gives the engine, its callers and the error texts one set of compile-time numbers. Some describe
 * bytes in the file, such as positions, versions and marks, and must keep their values for
 * existing files to open; others pass through calls as kinds, selectors, commands and results.
 * Open and LayOut write several file numbers as literals, so a change has to reach those too.
 */
#pragma once
// The database's exported constants: header positions and codes, node kinds, field
// selectors (0x0701xxxx list heads, 0x0702xxxx data nodes), commands, system-information
// selectors and error codes. The class has no operations.

#include "korva/core/ko_types.h"

class KORVA_API KoDatabaseInfo {
public:
    // Header and file.
    static constexpr KoUInt64 DBV_ADDR = 0, DBAM_ADDR = 1, DBFM_ADDR = 2;
    // Open reads these three bytes first and refuses the file unless the version is known and both
    // modes lie in 1 to 3.
    static constexpr KoUInt64 DBV_POSITION = 0, DBAM_POSITION = 1, FILEMODE_POSITION = 2;
    static constexpr KoUInt64 DBL_POSITION_V1 = 5, DBL_POSITION_V4 = 5;
    // The stored length is the address of the last byte in use, not a count: LayOut fills header
    // bytes 0 to 30, stores 30, and the main list head follows at 31.
    static constexpr KoUInt64 DBL_POSITION_V5 = 16, DBL_POSITION_V9 = 16;
    static constexpr KoUInt64 DBV_CODE_V1 = 1, DBV_CODE_V4 = 4, DBV_CODE_V5 = 5, DBV_CODE_V9 = 9;
    // Mode 3 makes a stored address 8 bytes wide, 1 and 2 make it 4; the width also sets the
    // highest address that can be written.
    static constexpr KoUInt64 ADDR_MODE_32I = 1, ADDR_MODE_32 = 2, ADDR_MODE_64 = 3;
    static constexpr KoUInt64 FILE_MODE1 = 1, FILE_MODE2 = 2, FILE_MODE3 = 3;
    static constexpr KoUInt64 MAIN_HD_ADDR_V4 = 9, MAIN_HD_ADDR_V5 = 31, MAIN_HD_ADDR_V9 = 31;
    // These stand 18 bytes apart. In a version 1 file Open takes the head at 61 as the main one
    // and also requires a list-head mark at 25.
    static constexpr KoUInt64 TREEAV1 = 25, TREERV1 = 43, TREESV1 = 61, TREELV1 = 79;
    static constexpr KoUInt64 TREEASN = 1, TREERSN = 2, TREESSN = 3, TREELSN = 4, TREEBSN = 5;
    static constexpr KoByte MARK_HD = 0x5E;    // "^"
    static constexpr KoByte MARK_DATA = 0x26;  // "&"

    // Switches.
    static constexpr KoInt64 SETTING_OFF = 0, SETTING_ON = 1;
    static constexpr KoInt64 WRITE_ALLOW = 1, WRITE_REFUSE = 0;
    static constexpr KoUInt64 APP_MODE_CONSOLE = 1, APP_MODE_GUI = 2;
    // The two reading modes: from a node's first mark, or from its end mark.
    static constexpr KoUInt64 ADDRESS_MARK_THIS = 1, ADDRESS_MARK_END = 2;
    static constexpr KoUInt64 ADDRESS_RIGHT = 1, ADDRESS_ERROR = 0;
    static constexpr KoUInt64 ROLLBACK_WRITEPOSITION_STATE_EMPTY = 1;
    static constexpr KoUInt64 ROLLBACK_WRITEPOSITION_STATE_NOTEMPTY = 2;
    static constexpr KoUInt64 PD_LN1 = 1, CD_LN1 = 1;
    static constexpr KoUInt64 MSGPRINT_CMD_OFFSET = 0x400;

    // Kind codes.
    static constexpr KoUInt64 UNKNOWN = 0x7000000, ISNOTHING = 0x7000000;
    // Clearing the low byte of a field selector gives its kind: 0x7020213 (PD_DATA) leads to
    // 0x7020200 (DATA_PD). A new field therefore has to fit in that byte.
    static constexpr KoUInt64 TYPE_TABLE = 0x7010000, TABLE_UNKNOWN = 0x7010000;
    static constexpr KoUInt64 TABLE_HD = 0x7010100, ISHD = 0x7010100;
    static constexpr KoUInt64 TYPE_DATA = 0x7020000, DATA_UNKNOWN = 0x7020000;
    static constexpr KoUInt64 DATA_LD = 0x7020100, ISLD = 0x7020100;
    static constexpr KoUInt64 DATA_PD = 0x7020200, ISPD = 0x7020200;
    // LayOut puts the address such a node leads to at 1 + 3 * A from its start: 13 bytes on with
    // 4-byte addresses, 25 with 8-byte ones.
    static constexpr KoUInt64 DATA_AD = 0x7020300, ISAD = 0x7020300;
    static constexpr KoUInt64 DATA_CD = 0x7020400, ISCD = 0x7020400;
    static constexpr KoUInt64 DATA_RD = 0x7020500, ISRD = 0x7020500;

    // Field selectors of list heads.
    static constexpr KoUInt64 HD_THIS = 0x7010101, HD_END = 0x7010102, HD_PREV = 0x7010103;
    // Low byte 4 picks the first node here but the next node in the data families below, so a data
    // selector cannot be turned into a list-head one by swapping the kind.
    static constexpr KoUInt64 HD_FIRSTDATA = 0x7010104, HD_FIRSTPD = 0x7010104;
    static constexpr KoUInt64 HD_LASTDATA = 0x7010105, HD_LASTDATA_THIS = 0x7010106;
    // Field selectors of data nodes: the generic ones and one family per kind.
    static constexpr KoUInt64 DATA_THIS = 0x7020001, DATA_END = 0x7020002, DATA_PREV = 0x7020003;
    static constexpr KoUInt64 DATA_NEXT = 0x7020004, DATA_HDA = 0x7020005;
    static constexpr KoUInt64 DATA_PREV_THIS = 0x7020006, DATA_PREV_END = 0x7020007;
    static constexpr KoUInt64 LD_THIS = 0x7020101, LD_END = 0x7020102, LD_PREV = 0x7020103;
    static constexpr KoUInt64 LD_NEXT = 0x7020104, LD_HDA = 0x7020105, LD_PREV_THIS = 0x7020106;
    // Fields that belong to one kind alone start at 0x10, clear of the low bytes the families
    // share.
    static constexpr KoUInt64 LD_LDS = 0x7020110, LD_TREE_A = 0x7020111;
    static constexpr KoUInt64 LD_TREE_R = 0x7020112, LD_TREE_S = 0x7020113;
    static constexpr KoUInt64 PD_THIS = 0x7020201, PD_END = 0x7020202, PD_PREV = 0x7020203;
    static constexpr KoUInt64 PD_NEXT = 0x7020204, PD_HDA = 0x7020205, PD_PREV_THIS = 0x7020206;
    static constexpr KoUInt64 PD_LD_A = 0x7020211, PD_HD_A = 0x7020212, PD_DATA = 0x7020213;
    static constexpr KoUInt64 AD_THIS = 0x7020301, AD_END = 0x7020302, AD_PREV = 0x7020303;
    static constexpr KoUInt64 AD_NEXT = 0x7020304, AD_HDA = 0x7020305, AD_PREV_THIS = 0x7020306;
    static constexpr KoUInt64 AD_FREE = 0x7020310;
    static constexpr KoUInt64 CD_THIS = 0x7020401, CD_END = 0x7020402, CD_PREV = 0x7020403;
    static constexpr KoUInt64 CD_NEXT = 0x7020404, CD_HDA = 0x7020405, CD_PREV_THIS = 0x7020406;
    static constexpr KoUInt64 CD_DATA = 0x7020411;
    static constexpr KoUInt64 RD_THIS = 0x7020501, RD_END = 0x7020502, RD_PREV = 0x7020503;
    static constexpr KoUInt64 RD_NEXT = 0x7020504, RD_HDA = 0x7020505, RD_PREV_THIS = 0x7020506;
    static constexpr KoUInt64 RD_P = 0x7020511, RD_O = 0x7020512, RD_N = 0x7020513;

    // Commands of D_DATA, G_CN and G_AL.
    static constexpr KoUInt64 DELETE_HD = 0x4021100, DELETE_LD = 0x4021200;
    static constexpr KoUInt64 DELETE_PD = 0x4021300, DELETE_DATA = 0x4021400;
    static constexpr KoUInt64 DELETE_PD_ALL = 0x4021500, DELETE_HD_ALL = 0x4021600;
    static constexpr KoUInt64 HD_RESET = 0x4021700, DELETE_TREE_A = 0x4021800;
    // The steps here run on in hexadecimal, 0x4021900 to 0x4021A00, while the error codes below go
    // from 0x3030900 to 0x3031000.
    static constexpr KoUInt64 DELETE_TREE_R = 0x4021900, DELETE_TREE_S = 0x4021A00;
    static constexpr KoUInt64 DELETE_TREE_L = 0x4021B00, DELETE_TREE_B = 0x4021C00;
    static constexpr KoUInt64 ADDRESSARRAYCOPY_ALL_PD_FROM_HD = 0x4031300;
    static constexpr KoUInt64 ADDRESSARRAYCOPY_PD_FROM_HD = 0x4031400;
    static constexpr KoUInt64 ADDRESSARRAYCOPY_SHNAPSHOTS = 0x4031500;
    static constexpr KoUInt64 ADDRESSARRAYCOPY_ROLLBACKMARKS = 0x4031600;
    static constexpr KoUInt64 HD_NODE_COUNT = 0x4032100, HD_NODE_COUNT_ALL = 0x4032200;
    static constexpr KoUInt64 HD_NODE_SN = 0x4032300, SN_GET_DATA_FROM_HD = 0x4032400;
    static constexpr KoUInt64 LD_LDS_COUNT = 0x4032500;

    // System-information selectors.
    static constexpr KoUInt64 SYSINFO_DATABASEVERSION = 0x7030200, SYSINFO_ADDRMODE = 0x7030400;
    static constexpr KoUInt64 SYSINFO_FILEMODE = 0x7030500, SYSINFO_WRITEPROTECT = 0x7030600;
    static constexpr KoUInt64 SYSINFO_CURRENT_BUFSIZE = 0x7030700, SYSINFO_ROLLBACK = 0x7030800;

    // Error codes recorded by the engine (read back with G_LE).
    static constexpr KoUInt64 NORMAL = 0;
    // Open puts this in its error result before it starts, so a structural refusal needs no
    // assignment of its own; 0 replaces it at the very end.
    static constexpr KoUInt64 BAD_STRUCT = 0x3030000;
    static constexpr KoUInt64 FRAME_ERROR = 0x3030200, PREV_ERROR = 0x3030300;
    static constexpr KoUInt64 TREEA_ERROR = 0x3030400, TREER_ERROR = 0x3030500;
    static constexpr KoUInt64 TREES_ERROR = 0x3030600, LDS_ERROR = 0x3030700;
    static constexpr KoUInt64 NEXT_ERROR = 0x3030800, PD_LD_ERROR = 0x3030900;
    static constexpr KoUInt64 PD_HD_ERROR = 0x3031000, PD_LD_DELETED = 0x3031100;
    static constexpr KoUInt64 CHAR_ERROR = 0x3031200;
    // ERROR_FILE_ACCESS is the same number as BAD_PARAMETER and gets that name as its text;
    // ERR_FILE_ACCESS below is a different code.
    static constexpr KoUInt64 BAD_PARAMETER = 0x3031300, ERROR_FILE_ACCESS = 0x3031300;
    // Record counts these two, ERROR_FILE_WRITE and ERROR_LOW_DESKFREE as failed writes, so a new
    // code of that sort has to be added there. A write past the highest address gives
    // WRITE_ERROR_WRITEPROTECT and turns protection on for the writes that follow.
    static constexpr KoUInt64 WRITE_FAILED = 0x40100, WRITE_ERROR_WRITEPROTECT = 0x40101;
    static constexpr KoUInt64 ROLLBACK_ERROR_EMPTYWRITEPOSITION = 0x50100;
    static constexpr KoUInt64 ROLLBACK_ERROR_ROLLBACKOFF = 0x50200;
    static constexpr KoUInt64 ROLLBACK_ERROR_INVALIDADDR = 0x50300;
    static constexpr KoUInt64 ArgumentOutOfRange = 0x100;
    // ERR_FILE_ACCESS: another process holds the file (the open throws KoDatabaseException
    // with this code, whose message says the file is in use). ERROR_FILE_WRITE: a
    // write-back or a flush to the disk failed; ERROR_LOW_DESKFREE: one failed for lack of
    // room (a full disk, the file-size limit, a quota), which is no sign of damage. The
    // rest are defined for callers and recorded by nothing.
    static constexpr KoUInt64 ERR_FILE_ACCESS = 0x3010100, ERR_FILE_CREATE = 0x3010200;
    static constexpr KoUInt64 PROCESS_FIND = 0x3020100, PROCESS_OPEN = 0x3020200;
    // GET_INFO_FROM_HD_FILED equals CHAR_ERROR; GET_INFO_FROM_HD_FAILED is a separate code.
    static constexpr KoUInt64 BAD_AD_LINKDRESS = 0x3030100, GET_INFO_FROM_HD_FILED = 0x3031200;
    static constexpr KoUInt64 ERROR_PROCESS_FIND = 0x3031400, ERROR_PROCESS_OPEN = 0x3031500;
    static constexpr KoUInt64 BAD_ADDRESS = 0x3031600, GET_INFO_FROM_HD_FAILED = 0x3031700;
    // ReadSafely records ERROR_FILE_READ and hands back zero bytes, so only the error record tells
    // a failed read from stored zeros.
    static constexpr KoUInt64 ERROR_FILE_WRITE = 0x3031800, ERROR_FILE_READ = 0x3031900;
    static constexpr KoUInt64 AIFDBC_MAINMARK_ADDR_FIND = 0x3060100;
    static constexpr KoUInt64 AIFDBC_AIFDBS_ADDIN = 0x3060200;
    static constexpr KoUInt64 MODULE_AIFDBS_PROCESS_FIND = 0x3060300;
    // When Sync records ERROR_LOW_DESKFREE the engine stays dirty, so a later Sync tries again.
    static constexpr KoUInt64 ERROR_LOW_MEMORY = 0x3090200, ERROR_LOW_DESKFREE = 0x3090300;
    static constexpr KoUInt64 ERROR_ABORT = 0x3090400;
};
