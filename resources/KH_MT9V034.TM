; KH_MT9V034 timing text: placeholder until the model's timing is written
