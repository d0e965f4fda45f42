# qv_node_core keeps the validator set's documents (synchronised validators), so it needs the
# document database.
if(TARGET qv_node_core AND TARGET qv_store)
  target_link_libraries(qv_node_core PUBLIC qv_store)
endif()
