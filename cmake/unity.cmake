# The files that a unity build compiles on their own (paths from the top of the project), each
# because it defines a file-local name that another file of its target defines too, or gives a class
# with linkage a member of a file-local type (-Wsubobject-linkage when it isn't the main file).
# Renaming the clash lets a file leave this list. present_gtk_linux.cpp includes X11's headers,
# whose macros (Bool, Status, None) would break the files after it in a batch.
set(ZORV_UNITY_ALONE
  internal/net/websocket.cpp
  internal/protocol/resolve.cpp
  internal/ui/present_gtk_linux.cpp
)
