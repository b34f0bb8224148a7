// filled in with the instrument operations
