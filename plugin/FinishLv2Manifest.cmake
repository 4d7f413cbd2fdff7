# Run after the framework has written the LV2 bundle's dsp.ttl, to say what its generator
# gets wrong or leaves out:
# - the ports of the "Reference" bus are a side-chain (lv2:isSideChain) and their group the
#   side-chain of the main input, so that hosts route another track into it instead of
#   treating the plug-in as a four-input effect;
# - a choice's scale points carry the choice's own value (its index, in the range the
#   parameter declares and in which hosts send values), not the normalised one: otherwise a
#   host's menu entry "±150 ms" sends 1, which the plug-in reads as "±50 ms";
# - the entry points of Lv2Entry.cpp supply what a host leaves out, so the features the
#   wrapper asks for are optional and its message ports need not be connected;
# - an empty maintainer mailbox is left out rather than pointing at the file itself.
#   cmake -DTTL=…/dsp.ttl -DSIDE_CHAIN_GROUP=input_group_2 -DMAIN_GROUP=input_group_1 -P FinishLv2Manifest.cmake
file(READ "${TTL}" ttl)
if(ttl MATCHES "lv2:isSideChain")
  return()  # already done (a relink without a new dump)
endif()

set(port_line "pg:group plug:${SIDE_CHAIN_GROUP} ;")
set(group_line "lv2:symbol \"${SIDE_CHAIN_GROUP}\" .")
string(FIND "${ttl}" "${port_line}" at_port)
string(FIND "${ttl}" "${group_line}" at_group)
if(at_port EQUAL -1 OR at_group EQUAL -1)
  message(FATAL_ERROR "${TTL}: no ports or group named ${SIDE_CHAIN_GROUP}; the side-chain cannot be marked")
endif()
string(REPLACE "${port_line}" "${port_line}\n\t\tlv2:portProperty lv2:isSideChain ;" ttl "${ttl}")
string(REPLACE "${group_line}" "lv2:symbol \"${SIDE_CHAIN_GROUP}\" ;\n\tpg:sideChainOf plug:${MAIN_GROUP} ." ttl "${ttl}")
string(REPLACE "\t\tfoaf:mbox <> ;\n" "" ttl "${ttl}")
set(required "\tlv2:requiredFeature\n\t\turid:map ,\n\t\topts:options ,\n\t\tbufs:boundedBlockLength ;")
string(FIND "${ttl}" "${required}" at_required)
if(at_required EQUAL -1)
  message(FATAL_ERROR "${TTL}: the wrapper's required features are not the ones Lv2Entry.cpp supplies")
endif()
string(REPLACE "${required}" "\tlv2:optionalFeature\n\t\turid:map ,\n\t\topts:options ,\n\t\tbufs:boundedBlockLength ;"
       ttl "${ttl}")
foreach(direction Input Output)
  string(REPLACE "a lv2:${direction}Port , atom:AtomPort ;\n"
         "a lv2:${direction}Port , atom:AtomPort ;\n\t\tlv2:portProperty lv2:connectionOptional ;\n" ttl "${ttl}")
endforeach()

# Scale points, one parameter block ("plug:NAME" up to the line ending in " .") at a time.
# Lines as a CMake list: the text's own semicolons and brackets (which would bind list
# elements together) are kept out of the way first.
string(REPLACE ";" "<semicolon>" ttl "${ttl}")
string(REPLACE "[" "<open>" ttl "${ttl}")
string(REPLACE "]" "<close>" ttl "${ttl}")
string(REPLACE "\n\n" "\n<blank>\n" ttl "${ttl}")  # empty elements would be dropped
string(REPLACE "\n" ";" lines "${ttl}")
set(out "")
set(block "")
foreach(line IN LISTS lines)
  list(APPEND block "${line}")
  if(NOT line MATCHES " \\.$")
    continue()
  endif()
  # A whole block: rewrite its scale point values when it has any.
  set(points 0)
  set(minimum "")
  set(maximum "")
  foreach(l IN LISTS block)
    if(l MATCHES "rdf:value ")
      math(EXPR points "${points} + 1")
    elseif(l MATCHES "^\tlv2:minimum ([-0-9.]+)")
      set(minimum "${CMAKE_MATCH_1}")
    elseif(l MATCHES "^\tlv2:maximum ([-0-9.]+)")
      set(maximum "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  if(points GREATER 1)
    string(REGEX REPLACE "\\.0*$" "" minimum "${minimum}")
    string(REGEX REPLACE "\\.0*$" "" maximum "${maximum}")
    if(NOT minimum MATCHES "^-?[0-9]+$" OR NOT maximum MATCHES "^-?[0-9]+$")
      message(FATAL_ERROR "${TTL}: a choice with the range ${minimum} to ${maximum}; its scale points cannot be mapped")
    endif()
    math(EXPR span "${maximum} - ${minimum}")
    math(EXPR last "${points} - 1")
    math(EXPR rest "${span} % ${last}")
    if(NOT rest EQUAL 0)
      message(FATAL_ERROR "${TTL}: ${points} scale points over the range ${minimum} to ${maximum}")
    endif()
    set(index 0)
    set(rewritten "")
    foreach(l IN LISTS block)
      if(l MATCHES "^(.*rdf:value )[-0-9.e]+(.*)$")
        math(EXPR value "${minimum} + ${index} * ${span} / ${last}")
        set(l "${CMAKE_MATCH_1}${value}${CMAKE_MATCH_2}")
        math(EXPR index "${index} + 1")
      endif()
      list(APPEND rewritten "${l}")
    endforeach()
    set(block "${rewritten}")
  endif()
  foreach(l IN LISTS block)
    string(APPEND out "${l}\n")
  endforeach()
  set(block "")
endforeach()
foreach(l IN LISTS block)
  string(APPEND out "${l}\n")
endforeach()
string(REPLACE "<blank>" "" ttl "${out}")
string(REPLACE "<semicolon>" ";" ttl "${ttl}")
string(REPLACE "<open>" "[" ttl "${ttl}")
string(REPLACE "<close>" "]" ttl "${ttl}")
file(WRITE "${TTL}" "${ttl}")
