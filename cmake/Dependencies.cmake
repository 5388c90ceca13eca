# Third-party libraries, found the same way for the build machine and for a cross build.

set(WX_CONFIG "wx-config" CACHE STRING "wx-config script of the wxWidgets build to use")
execute_process(COMMAND ${WX_CONFIG} --cxxflags base
                OUTPUT_VARIABLE wx_cxxflags OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE wx_result)
if(NOT wx_result EQUAL 0)
    message(FATAL_ERROR "${WX_CONFIG} --cxxflags base failed; install libwxgtk3.2-dev")
endif()
execute_process(COMMAND ${WX_CONFIG} --libs base
                OUTPUT_VARIABLE wx_libs OUTPUT_STRIP_TRAILING_WHITESPACE)
separate_arguments(wx_cxxflags UNIX_COMMAND "${wx_cxxflags}")
separate_arguments(wx_libs UNIX_COMMAND "${wx_libs}")
add_library(wx_base INTERFACE)
# Its headers are system headers to the project, so that their warnings are not the project's.
foreach(flag IN LISTS wx_cxxflags)
    if(flag MATCHES "^-I(.+)")
        target_include_directories(wx_base SYSTEM INTERFACE "${CMAKE_MATCH_1}")
    else()
        target_compile_options(wx_base INTERFACE "${flag}")
    endif()
endforeach()
target_link_libraries(wx_base INTERFACE ${wx_libs})

function(qn_find_library target header)
    find_library(${target}_LIBRARY NAMES ${ARGN} REQUIRED)
    find_path(${target}_INCLUDE_DIR ${header} REQUIRED)
    add_library(${target} INTERFACE)
    target_link_libraries(${target} INTERFACE ${${target}_LIBRARY})
    target_include_directories(${target} SYSTEM INTERFACE ${${target}_INCLUDE_DIR})
endfunction()

qn_find_library(tinyxml2_lib tinyxml2.h tinyxml2)

find_package(Threads REQUIRED)

qn_find_library(lz4_lib lz4.h lz4)
qn_find_library(enet_lib enet/enet.h enet)
# Mbed TLS 2.28: the TLS layer, X.509 and the crypto primitives.
find_library(mbedtls_LIBRARY mbedtls REQUIRED)
find_library(mbedx509_LIBRARY mbedx509 REQUIRED)
find_library(mbedcrypto_LIBRARY mbedcrypto REQUIRED)
find_path(mbedtls_INCLUDE_DIR mbedtls/ssl.h REQUIRED)
add_library(mbedtls_lib INTERFACE)
target_link_libraries(mbedtls_lib INTERFACE ${mbedtls_LIBRARY} ${mbedx509_LIBRARY} ${mbedcrypto_LIBRARY})
target_include_directories(mbedtls_lib SYSTEM INTERFACE ${mbedtls_INCLUDE_DIR})
