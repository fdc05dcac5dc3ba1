; KH_MT9P031 timing text: placeholder until the model's timing is written
