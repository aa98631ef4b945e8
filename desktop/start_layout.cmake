# Writes the release link's script for the read-only data a start reads but no symbol names, placed
# at the head of that data beside what start_data.txt lays out there: otherwise each of them lies
# wherever its object falls in the link and brings in a block of pages of its own.
#   - the switch tables of the functions in start_order.txt that the compiler gives a section of
#     their own (".rodata.<function>"), and those of the libraries a start runs, which sit in each
#     object's unnamed ".rodata" (the settings file's reader, SQLite, the mDNS responder);
#   - the pools of wide string literals (the settings reader's U"true"), a few hundred bytes in all.
#   cmake -DORDER=start_order.txt -DOUTPUT=start_layout.ld -P start_layout.cmake
file(STRINGS ${ORDER} names REGEX "^[^#]")
set(script "SECTIONS {\n  .rodata.start : {\n")
string(APPEND script "    *(.rodata.*.str4.4) *(.rodata.str4.4) *(.rodata.*.str2.2) *(.rodata.str2.2)\n")
foreach(archive IN ITEMS libqlm_toml.a libsqlite3.a libavahi-core.a libavahi-common.a)
  string(APPEND script "    *${archive}:*(.rodata)\n")
endforeach()
foreach(name IN LISTS names)
  string(APPEND script "    *(.rodata.${name})\n")
endforeach()
string(APPEND script "  }\n}\nINSERT BEFORE .rodata;\n")
file(WRITE ${OUTPUT}.new "${script}")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
