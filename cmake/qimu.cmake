# Shared build rules: every area is a static library, every test a QtTest executable registered with CTest.

set(QIMU_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)

# One precompiled header target for the heavy Qt and standard headers; areas reuse it.
set(QIMU_PCH_HEADERS
  <QString> <QStringList> <QByteArray> <QDir> <QFile> <QFileInfo> <QHash> <QList> <QMap> <QObject>
  <QVariant> <QDateTime> <QImage> <QColor>
  <nlohmann/json.hpp> <memory> <optional> <string> <vector> <functional>)
add_library(qimu_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/pch_dummy.cpp)
target_link_libraries(qimu_pch PUBLIC Qt6::Core Qt6::Gui nlohmann_json::nlohmann_json)
target_precompile_headers(qimu_pch PUBLIC ${QIMU_PCH_HEADERS})
set_target_properties(qimu_pch PROPERTIES AUTOMOC OFF)
target_compile_options(qimu_pch PRIVATE ${QIMU_WARNINGS})

# moc follows every #include it can reach through the include path, to learn the macros there: the
# standard library's and the other libraries' headers cost it most of its time, and the meta-object
# code of our classes needs only Qt's (their meta types and moc includes). Every moc run goes through
# a wrapper that keeps the project's and Qt's include paths.
get_target_property(QIMU_MOC Qt6::moc LOCATION)
get_target_property(qimu_qt_core_includes Qt6::Core INTERFACE_INCLUDE_DIRECTORIES)
foreach(dir IN LISTS qimu_qt_core_includes)
  if(dir MATCHES "/QtCore$")
    get_filename_component(QIMU_QT_HEADERS ${dir} DIRECTORY)
  endif()
endforeach()
if(NOT QIMU_QT_HEADERS)
  message(FATAL_ERROR "Qt's header folders were not found in ${qimu_qt_core_includes}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/moc_without_system_headers.sh.in ${PROJECT_BINARY_DIR}/moc_without_system_headers @ONLY
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set_target_properties(Qt6::moc PROPERTIES IMPORTED_LOCATION ${PROJECT_BINARY_DIR}/moc_without_system_headers)
get_target_property(qimu_moc_configs Qt6::moc IMPORTED_CONFIGURATIONS)
foreach(config IN LISTS qimu_moc_configs)
  set_target_properties(Qt6::moc PROPERTIES IMPORTED_LOCATION_${config} ${PROJECT_BINARY_DIR}/moc_without_system_headers)
endforeach()

# An area's sources compile in batches of eight, one compiler run each: the precompiled header is
# loaded and the shared headers are read once per batch, not once per file. A file whose
# file-local helpers share names with a neighbour's is kept out of the batches
# (SKIP_UNITY_BUILD_INCLUSION). Working on a few files, turn it off for quicker rebuilds.
option(QIMU_UNITY_BUILD "Compile each area's sources in batches" ON)

# qimu_add_area(<target> SOURCES ... [LINK ...] [WIDGETS])
function(qimu_add_area target)
  cmake_parse_arguments(A "WIDGETS" "" "SOURCES;LINK" ${ARGN})
  add_library(${target} STATIC ${A_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${target} PRIVATE ${QIMU_WARNINGS})
  target_link_libraries(${target} PUBLIC Qt6::Core Qt6::Gui ${A_LINK})
  if(A_WIDGETS)
    target_link_libraries(${target} PUBLIC Qt6::Widgets)
  endif()
  target_precompile_headers(${target} REUSE_FROM qimu_pch)
  target_link_libraries(${target} PRIVATE qimu_pch)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ${QIMU_UNITY_BUILD} UNITY_BUILD_BATCH_SIZE 8)
endfunction()

# qimu_add_test(<name> SOURCES ... LINK ...)
# Each test runs offscreen on its own temporary data root (the test sets QIMU_DATA_DIR itself).
function(qimu_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LINK" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  # The tests' precompiled header serves only sources with its macros: every test sees the same Qt
  # modules, and not Qt's per-test folder macros, which only QFINDTESTDATA reads.
  target_compile_options(${name} PRIVATE ${QIMU_WARNINGS} ${QIMU_TEST_PCH_OPTIONS})
  target_link_libraries(${name} PRIVATE ${QIMU_TEST_QT} qimu_testsupport ${T_LINK})
  target_precompile_headers(${name} REUSE_FROM qimu_test_pch)
  # A test's own moc file is almost always empty; loading the large header image costs it seconds.
  set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/${name}_autogen/mocs_compilation.cpp
    TARGET_DIRECTORY ${name} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QIMU_TEST_DATA=${PROJECT_SOURCE_DIR}/tests/data"
    TIMEOUT 300)
endfunction()
