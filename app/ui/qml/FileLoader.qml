import QtQuick

// Makes its item from `file` with `properties` set before the item's bindings first run. The
// file is compiled when this loader is made, not with the file that declares it: a screen that
// holds it inside a Component it rarely shows does not pay for the item's types at its start.
Loader {
    required property url file
    property var properties: ({})
    Component.onCompleted: setSource(file, properties)
}
