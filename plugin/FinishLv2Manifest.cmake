# Run after the framework has written the LV2 bundle's dsp.ttl: marks the ports of the
# "Reference" bus as a side-chain (lv2:isSideChain), and its group as the side-chain of the
# main input, so that hosts route another track into it instead of treating the plug-in as
# a four-input effect. The framework's generator says neither.
#   cmake -DTTL=…/dsp.ttl -DSIDE_CHAIN_GROUP=input_group_2 -DMAIN_GROUP=input_group_1 -P FinishLv2Manifest.cmake
file(READ "${TTL}" ttl)
if(ttl MATCHES "lv2:isSideChain")
  return()  # already marked (a relink without a new dump)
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
file(WRITE "${TTL}" "${ttl}")
