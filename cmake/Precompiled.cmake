# Precompiled headers: the Qt, QCoro, JSON and standard headers that nearly every source file
# pulls in take more compile time than most files' own code, so each target parses them once.
option(LUMARET_PRECOMPILED_HEADERS "Precompile the common third-party headers" ON)

set(LUMARET_COMMON_HEADERS
    <algorithm> <chrono> <cstdint> <exception> <functional> <map> <memory> <optional> <set>
    <string> <string_view> <utility> <variant> <vector>
    <QByteArray> <QObject> <QString> <QTimer> <QUrl>
    <QCoro/QCoroTask> <QCoro/QCoroNetwork> <QWebSocket>
    <nlohmann/json.hpp>)

function(lumaret_precompile target)
    if(NOT LUMARET_PRECOMPILED_HEADERS)
        return()
    endif()
    set(headers ${LUMARET_COMMON_HEADERS})
    if("TESTS" IN_LIST ARGN)
        list(APPEND headers <gtest/gtest.h> <gmock/gmock.h>)
    endif()
    target_precompile_headers(${target} PRIVATE ${headers})
endfunction()
