# Building blocks of the tree. Every folder of code is a static, position-independent library
# ("unit"), so that a test links only what it exercises and the two shared libraries are unions
# of units:
#   pf_<area>    a stand-in for one area of the agent platform (platform/<area>)
#   fc_<name>    a unit of the plug-in (backup/...)
# libagent_platform.so holds every pf_ unit; libfusioncompute.so holds every fc_ unit and links
# libagent_platform.so, so the stand-ins' code is never copied into the plug-in.

set(FC_STUB_SOURCE ${CMAKE_BINARY_DIR}/fc_empty_unit.cpp)
file(WRITE ${FC_STUB_SOURCE} "// keeps a unit without sources linkable\n")

# Adds every subfolder of <dir> that has a CMakeLists.txt.
function(fc_add_subdirs dir)
  file(GLOB children LIST_DIRECTORIES true ${CMAKE_SOURCE_DIR}/${dir}/*)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

function(fc_glob_sources out)
  set(srcs)
  foreach(d IN LISTS ARGN)
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${d}/*.cpp ${CMAKE_SOURCE_DIR}/${d}/*.c)
    list(APPEND srcs ${found})
  endforeach()
  if(NOT srcs)
    set(srcs ${FC_STUB_SOURCE})
  endif()
  set(${out} ${srcs} PARENT_SCOPE)
endfunction()

# fc_unit(<name> DIRS <folders relative to the root> [DEPS <targets>])
function(fc_unit name)
  cmake_parse_arguments(U "" "" "DIRS;DEPS" ${ARGN})
  fc_glob_sources(srcs ${U_DIRS})
  add_library(${name} STATIC ${srcs})
  set_target_properties(${name} PROPERTIES
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${U_DEPS})
  set_property(GLOBAL APPEND PROPERTY FC_PLUGIN_UNITS ${name})
endfunction()

# pf_area(<name> [DIRS <folders>] [DEPS <targets>]); DIRS defaults to the calling folder.
function(pf_area name)
  cmake_parse_arguments(U "" "" "DIRS;DEPS" ${ARGN})
  if(NOT U_DIRS)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    set(U_DIRS ${rel})
  endif()
  fc_glob_sources(srcs ${U_DIRS})
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${U_DEPS})
  set_property(GLOBAL APPEND PROPERTY FC_PLATFORM_AREAS ${name})
endfunction()

# fc_test(<name> [SOURCES <files>] [DEPS <targets>] [LABELS <labels>] [TIMEOUT <s>] [COST <s>]
#         [PROCESSORS <n>])
# SOURCES default to the *.cpp of the calling folder. Label "threaded" marks the tests the
# ThreadSanitizer build runs. COST, about the seconds a test runs, makes ctest start the long ones
# first on a fresh build folder (it has no timings of earlier runs yet), so that they do not end
# the run alone; PROCESSORS is the number of ctest's job slots a test that computes much takes.
function(fc_test name)
  cmake_parse_arguments(T "" "TIMEOUT;COST;PROCESSORS" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT T_SOURCES)
    file(GLOB T_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  # A test's own code needs neither -O2 nor full debug information, which cost its units (large
  # test bodies) about half their compile time; the code under test keeps the build's options.
  target_compile_options(${name} PRIVATE "$<$<CONFIG:RelWithDebInfo,Release>:-O1;-g1>")
  add_test(NAME ${name} COMMAND ${name})
  # FC_TEST_PAUSE_DIVISOR: the back-off pauses and polls of the code under test (through
  # qorv::clock()) last a tenth of their time, so that tests wait on their peers, not on seconds.
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}"
    ENVIRONMENT "FC_SOURCE_DIR=${CMAKE_SOURCE_DIR};FC_BINARY_DIR=${CMAKE_BINARY_DIR};FC_TEST_PAUSE_DIVISOR=10")
  if(T_COST)
    set_tests_properties(${name} PROPERTIES COST ${T_COST})
  endif()
  if(T_PROCESSORS)
    set_tests_properties(${name} PROPERTIES PROCESSORS ${T_PROCESSORS})
  endif()
endfunction()

# fc_bench(<name> [SOURCES <files>] [DEPS <targets>])
function(fc_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT B_SOURCES)
    file(GLOB B_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_DEPS} benchmark::benchmark Threads::Threads)
endfunction()

# Links every archive in <units> into the shared library <target> whole (so that symbols only
# looked up at run time, such as the exported factories, are kept), and their dependencies after.
function(fc_whole_archive target)
  set(opts "LINKER:--whole-archive")
  foreach(u IN LISTS ARGN)
    list(APPEND opts "$<TARGET_FILE:${u}>")
  endforeach()
  list(APPEND opts "LINKER:--no-whole-archive")
  target_link_options(${target} PRIVATE ${opts})
  add_dependencies(${target} ${ARGN})
endfunction()

# fc_servant_svc_conf(<output> SERVICES <"service factory" ...> LIBRARY <target>)
# Writes a servant's svc.conf (at generation time): one `dynamic` line per "service factory"
# pair, the factory taken from the shared library of <target> by its absolute path. A servant
# request's method names its service (host/starter/servant_handler_lookup.h).
function(fc_servant_svc_conf output)
  cmake_parse_arguments(S "" "LIBRARY" "SERVICES" ${ARGN})
  set(text "# A servant's service objects: the request's method names the one that answers it.\n")
  foreach(entry IN LISTS S_SERVICES)
    separate_arguments(pair UNIX_COMMAND "${entry}")
    list(GET pair 0 service)
    list(GET pair 1 factory)
    string(APPEND text
      "dynamic ${service} Service_Object * $<TARGET_FILE:${S_LIBRARY}>:${factory}() \"\"\n")
  endforeach()
  file(GENERATE OUTPUT ${output} CONTENT "${text}")
endfunction()
