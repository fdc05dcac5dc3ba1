; KD_CMV2000 timing text: placeholder until the model's timing is written
