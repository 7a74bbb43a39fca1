# Shared build rules: every area is a static library, every test a QtTest executable registered with CTest.

set(QIMU_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)

# One precompiled header target for the heavy Qt and standard headers; areas reuse it.
add_library(qimu_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/pch_dummy.cpp)
target_link_libraries(qimu_pch PUBLIC Qt6::Core Qt6::Gui nlohmann_json::nlohmann_json)
target_precompile_headers(qimu_pch PUBLIC
  <QString> <QStringList> <QByteArray> <QDir> <QFile> <QFileInfo> <QHash> <QList> <QMap> <QObject>
  <QVariant> <QDateTime> <QImage> <QColor>
  <nlohmann/json.hpp> <memory> <optional> <string> <vector> <functional>)
set_target_properties(qimu_pch PROPERTIES AUTOMOC OFF)
target_compile_options(qimu_pch PRIVATE ${QIMU_WARNINGS})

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
endfunction()

# qimu_add_test(<name> SOURCES ... LINK ...)
# Each test runs offscreen on its own temporary data root (the test sets QIMU_DATA_DIR itself).
function(qimu_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LINK" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_compile_options(${name} PRIVATE ${QIMU_WARNINGS})
  target_link_libraries(${name} PRIVATE Qt6::Test qimu_testsupport ${T_LINK})
  target_precompile_headers(${name} REUSE_FROM qimu_pch)
  # A test's own moc file is almost always empty; loading the large header image costs it seconds.
  set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/${name}_autogen/mocs_compilation.cpp
    TARGET_DIRECTORY ${name} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QIMU_TEST_DATA=${PROJECT_SOURCE_DIR}/tests/data"
    TIMEOUT 300)
endfunction()
