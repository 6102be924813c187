# vornix-textlab, and the build step that compiles the shipped dictionaries with it: dict.txt
# of Debian python3-jieba (only that file) into bin/data/dicts/.
add_executable(vornix-textlab ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(vornix-textlab PRIVATE tessaro_lib)

set(VX_JIEBA_DICT ${CMAKE_BINARY_DIR}/jieba/dict.txt)
set(VX_DICTS_DIR ${CMAKE_BINARY_DIR}/bin/data/dicts)
add_custom_command(
  OUTPUT ${VX_JIEBA_DICT}
  COMMAND ${CMAKE_SOURCE_DIR}/scripts/jieba-dict.sh ${VX_JIEBA_DICT}
  DEPENDS ${CMAKE_SOURCE_DIR}/scripts/jieba-dict.sh
  COMMENT "Taking dict.txt out of python3-jieba"
  VERBATIM)
add_custom_command(
  OUTPUT ${VX_DICTS_DIR}/core_dict.trie.bin ${VX_DICTS_DIR}/segmenter_dict.trie.bin
  COMMAND vornix-textlab compile ${VX_JIEBA_DICT} ${VX_DICTS_DIR}
  DEPENDS vornix-textlab ${VX_JIEBA_DICT}
  COMMENT "Compiling the tokenizer dictionaries"
  VERBATIM)
add_custom_target(vornix_dicts ALL DEPENDS ${VX_DICTS_DIR}/core_dict.trie.bin ${VX_DICTS_DIR}/segmenter_dict.trie.bin)
