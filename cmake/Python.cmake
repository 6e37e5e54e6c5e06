# FC_PYTHON: the Python interpreter that runs the test peers written in Python. The interpreter
# itself, not a launcher script in front of it (such as a version manager's shim), which can cost
# seconds per start on a loaded machine.
if(NOT DEFINED FC_PYTHON)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  execute_process(COMMAND ${Python3_EXECUTABLE} -c "import sys; print(sys.executable)"
    OUTPUT_VARIABLE fc_python_real OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE fc_python_rc)
  if(fc_python_rc EQUAL 0 AND EXISTS "${fc_python_real}")
    set(FC_PYTHON "${fc_python_real}" CACHE FILEPATH "Python interpreter of the test peers")
  else()
    set(FC_PYTHON "${Python3_EXECUTABLE}" CACHE FILEPATH "Python interpreter of the test peers")
  endif()
endif()
