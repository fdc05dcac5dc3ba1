; KF_MT9J003 timing text: placeholder until the model's timing is written
