# Fails when a source file includes a header of a layer above its own:
#   common <- host <- chat, messages, syscmd <- extensions <- bbs
#   common <- host <- accounts, ssh, web <- bbs
#   common <- host <- link (the bridge between boards, beside bbs)
# chat, messages and syscmd stand side by side and include none of one
# another. bench and tests may include anything.
#
#   cmake -DSOURCE_DIR=<the tree> -P tools/check_layers.cmake
cmake_minimum_required(VERSION 3.20)
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "give -DSOURCE_DIR=<the tree to check>")
endif()

set(may_include_common common)
set(may_include_host common host)
set(may_include_chat common host chat)
set(may_include_messages common host messages)
set(may_include_syscmd common host syscmd)
set(may_include_extensions common host chat messages syscmd extensions)
set(may_include_accounts common host accounts)
set(may_include_ssh common host ssh)
set(may_include_web common host web)
set(may_include_bbs common host chat messages syscmd extensions accounts ssh web bbs)
set(may_include_link common host link)
set(layers common host chat messages syscmd extensions accounts ssh web bbs link)
# Directories of ours that no layer includes from.
set(ours ${layers} bench tests tools)

set(faults 0)
foreach(layer IN LISTS layers)
  file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR}
    ${SOURCE_DIR}/${layer}/*.h ${SOURCE_DIR}/${layer}/*.hpp ${SOURCE_DIR}/${layer}/*.cpp ${SOURCE_DIR}/${layer}/*.cc)
  foreach(source IN LISTS sources)
    file(STRINGS ${SOURCE_DIR}/${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<][^\">]+/")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]+)[\">].*" "\\1" header "${line}")
      string(REGEX REPLACE "/.*" "" top "${header}")
      if(top IN_LIST ours AND NOT top IN_LIST may_include_${layer})
        string(REPLACE ";" ", " allowed "${may_include_${layer}}")
        message("${source} includes ${header}: ${layer} may include only ${allowed}")
        math(EXPR faults "${faults} + 1")
      endif()
    endforeach()
  endforeach()
endforeach()

if(faults GREATER 0)
  message(FATAL_ERROR "${faults} include(s) run back up the layers")
endif()
