// filled in with the port-keyed functions
