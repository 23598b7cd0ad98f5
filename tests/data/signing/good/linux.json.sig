{
  "signatures" : 
  [
    {
      "keyid" : "8b81c862681b712b",
      "sig" : "4eb5cd9491564701e7bc470b628cdc8017848e0582f9bc3edbe0d1324b5d9d080694511894413287c97e38c541642b22ef9e33f5a46d7fcf02b4cbf0529c7703"
    }
  ],
  "statement" : "{\"channel\":\"release\",\"expires\":2082758400,\"manifest\":\"linux.json\",\"manifestSha256\":\"fa02f485a364119e69aeb4f0c2a8a425c2d2e86ae782a82648d51bb1aa5e9bac\",\"releases\":{\"a06f3eeec0246d5fc454d0191639ff408c46fc08\":{\"contentsSha256\":\"1e0bc8c039ed71d012a278170933dc5820b8df51b3eda8840f688f8431b99924\",\"manifestSha256\":\"6a0eaf095b725610df150a06a2dcddbb573ac6153e75462f231debb639a4cbee\"}},\"sequence\":1}"
}
