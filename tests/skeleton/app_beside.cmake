# corvane_app_beside(TARGET...): the code under test looks for Vantor.exe beside its own
# executable, and the end-to-end tests copy Corvane.exe and Vantor.exe from there into
# folders of their own; both are built first and copied beside each test executable.
function(corvane_app_beside)
  foreach(_t ${ARGN})
    add_dependencies(${_t} vantor_standin Corvane)
    add_custom_command(TARGET ${_t} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:vantor_standin> $<TARGET_FILE_DIR:${_t}>
      COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:Corvane> $<TARGET_FILE_DIR:${_t}>)
  endforeach()
endfunction()
