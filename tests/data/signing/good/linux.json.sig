{
  "signatures" : 
  [
    {
      "keyid" : "8b81c862681b712b",
      "sig" : "83c32e275d81dd775abcb96f91e93d46bbd012eeaac9429d2c0c5c7c363a4a5ea70cc92c8522c6ab3322a7d7d57f9e70abd4b83b9128770a68dc1caf41206d0c"
    }
  ],
  "statement" : "{\"channel\":\"release\",\"digestsSha256\":\"29db64fb2772bfff9883c34a9982990518aadd95329ca2d3ce9ae86c81736312\",\"expires\":2082758400,\"manifest\":\"linux.json\",\"manifestSha256\":\"fa02f485a364119e69aeb4f0c2a8a425c2d2e86ae782a82648d51bb1aa5e9bac\",\"sequence\":1}"
}
