# test programs are added by tests/*.cmake
