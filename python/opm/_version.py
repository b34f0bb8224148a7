# The library's version; CMakeLists.txt's project() holds the same, and a
# test compares the two.
__version__ = "0.1.0"
