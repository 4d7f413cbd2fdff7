# The update panel's own test target, built from its source with the plug-in's JUCE.
if(TARGET VeltraneAlign)
  add_executable(update_panel_test ${CMAKE_CURRENT_LIST_DIR}/update_panel_test.cpp ${CMAKE_CURRENT_LIST_DIR}/ui_font_stub.cpp ${PROJECT_SOURCE_DIR}/ui/UpdatePanel.cpp)
  target_link_libraries(update_panel_test PRIVATE VeltraneAlign vtl vtl_test_support GTest::gtest)
  target_include_directories(update_panel_test PRIVATE ${PROJECT_SOURCE_DIR}/ui
    $<TARGET_PROPERTY:VeltraneAlign,INCLUDE_DIRECTORIES>)
  target_compile_definitions(update_panel_test PRIVATE $<TARGET_PROPERTY:VeltraneAlign,COMPILE_DEFINITIONS>)
  target_compile_options(update_panel_test PRIVATE ${VT_WARNING_FLAGS})
  add_test(NAME update_panel_test COMMAND update_panel_test)
  set_tests_properties(update_panel_test PROPERTIES LABELS "ui" TIMEOUT 120)
endif()
